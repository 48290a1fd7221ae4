// sealimg -table fs_image hash_image root_hash table_file: writes the table
// line that fits a hash image with a verity superblock, checked against the
// root hash that the hash image was made with.
#pragma once

// 0 after the line and "Table file NAME written." on standard output; 1
// after a message on standard error.
int vrty_table_make(const char* fs_image, const char* hash_image, const char* root_hash, const char* table_file);
