// The exit statuses of modpare, one per kind of failure.
#pragma once

enum exit_status : int {
    EXIT_OK = 0,
    EXIT_USAGE = 1,             // -i or -c missing
    EXIT_COMMAND_TOO_LONG = 2,  // a tool's command text reaches COMMAND_MAX
    EXIT_OPEN_INPUT = 4,
    EXIT_MAP_INPUT = 5,         // also an empty input
    EXIT_OPEN_OUTPUT = 6,
    EXIT_MAP_OUTPUT = 7,
    EXIT_EXEC = 8,              // objdump or readelf cannot be started
    EXIT_PATH_TOO_LONG = 9,     // the generated ".slim" name reaches PATH_MAX_LEN
    EXIT_RENAME = 10,           // the in-place rename fails
    EXIT_OUTSIDE = 11,          // a listing points outside the module or does not match it
    EXIT_BIG_ENDIAN = 12,       // big-endian modules are not handled
    EXIT_NOT_MODULE = 13,       // the input is no ARM ELF32 relocatable module
    EXIT_TOOL_FAILED = 14,      // objdump or readelf failed and listed nothing usable
    EXIT_SIGNED = 15,           // the module carries an appended signature that slimming would drop
};
