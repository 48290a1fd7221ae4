// sealimg -show vrty_image: the header's fields, the file's layout and the
// dm-verity superblock at the start of the hash region, if there is one.
// 0 when the header is well formed and the file's size matches it; 1 after
// a message naming what is wrong.
#pragma once

int vrty_show(const char* path);
