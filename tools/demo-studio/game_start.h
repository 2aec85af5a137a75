/* What both demo games do first: read the game's name and version from game-info.txt (two
 * lines) in the current folder, and note the start in started.log there ("<process id>
 * <name> <version>"), which the tests read. */
#ifndef VELMORA_DEMO_GAME_START_H
#define VELMORA_DEMO_GAME_START_H

#include <stdio.h>
#include <string.h>

static void read_line(FILE* f, char* out, size_t size) {
    if (!fgets(out, (int)size, f)) out[0] = '\0';
    out[strcspn(out, "\r\n")] = '\0';
}

static void note_start(unsigned long process_id, char* name, size_t name_size, char* version, size_t version_size) {
    FILE* info = fopen("game-info.txt", "r");
    if (info) {
        read_line(info, name, name_size);
        read_line(info, version, version_size);
        fclose(info);
    }
    FILE* log = fopen("started.log", "a");
    if (log) {
        fprintf(log, "%lu %s %s\n", process_id, name, version);
        fclose(log);
    }
}

#endif
