// Listing lines: one line per entry for -ls, -lls, -info and -linfo.
#pragma once

namespace depack {

struct inode_record;

// Fills buffer (at least 11 bytes) with the 10-character mode string of
// `mode`, as ls -l shows it, and a NUL; returns buffer.
char* modestr(char* buffer, int mode);

// Prints the entry's line on standard output: the path alone when
// `short_ls` is set, else mode, owner/group, size or device numbers, time, path and a
// symbolic link's target. Returns 1.
int print_filename(const char* pathname, const inode_record* inode, bool short_ls);

}  // namespace depack
