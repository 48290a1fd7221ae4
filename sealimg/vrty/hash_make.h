// sealimg -hash fs_image hash_image table_file [-salt hex|-salt random]
// [-block-size N]: makes the dm-verity hash image of a file system image
// (format version 1, SHA-256, a verity superblock, data and hash blocks of
// N bytes, 4096 unless told) and the table file the build form reads, and
// prints the root hash. The arguments are those after -hash.
#pragma once

// 0 after the root hash on standard output; 1 after a message; 2 when the
// arguments are wrong (the caller prints usage), with `unknown_option` set
// when an option it does not know was given.
int vrty_hash_make(int argc, char** argv, const char*& unknown_option);
