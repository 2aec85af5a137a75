// install_game over a folder that already holds the game: an update that fetches from the
// same plain ZIP archive only the entries whose files differ, through Range requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/context.hpp"
#include "core/result.hpp"

namespace velmora::commands {

class InstallProgress;
class RunningCall;

// When `folder` holds a version stamp: the archive's directory read through Range
// requests pinned to one version of it, every file that unpacking would write kept when
// its size and CRC-32 are the entry's, the other entries' records fetched and written
// through the contained writer, then the stamp `stamp_text`; files the archive does not
// name stay. Answers as install_game does ("Installation terminée", or the failure of a
// write, or install_cancelled_text). Nullopt when the update is to be the full download:
// no stamp, no Range support or no validator, an archive that changes between requests,
// more than about 60 % of the archive to fetch, or a folder whose state leaves any doubt
// about what unpacking would do there. Nothing is written before that is decided.
Result<std::optional<std::string>> update_in_place(const Context& ctx, std::string_view url, const std::string& folder,
                                                   std::string_view stamp_text, InstallProgress& progress,
                                                   const RunningCall& call);

}  // namespace velmora::commands
