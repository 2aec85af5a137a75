// Root passes every file permission check, so cases about unreadable or read-only files
// would prove nothing when the tests run as root. While in scope, the calling thread's
// effective set goes without the privileges that bypass those checks; they stay permitted
// and come back at the end of the scope.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora::test {

class FilePermissionsApply {
public:
    FilePermissionsApply() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            ADD_FAILURE() << "capget failed";
            return;
        }
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            reduced[capability / 32].effective &= ~(1u << (capability % 32));
        }
        if (::syscall(SYS_capset, &header_, reduced) != 0) ADD_FAILURE() << "capset failed";
    }
    ~FilePermissionsApply() { ::syscall(SYS_capset, &header_, saved_); }
    FilePermissionsApply(const FilePermissionsApply&) = delete;
    FilePermissionsApply& operator=(const FilePermissionsApply&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

}  // namespace velmora::test
