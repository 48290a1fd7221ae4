// Listing lines: the short form (the path) and the long form, like ls -l.
#include "depack/extract/walk/listing.h"

#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "depack/format/inode.h"

namespace depack {

namespace {

// For each row whose mask applied to the mode gives `value`, `mode_char`
// goes at `position` of the mode string.
struct mode_row {
    int mask;
    int value;
    int position;
    char mode_char;
};

const mode_row table[] = {
    {0xF000, 0xC000, 0, 's'}, {0xF000, 0xA000, 0, 'l'}, {0xF000, 0x6000, 0, 'b'},
    {0xF000, 0x4000, 0, 'd'}, {0xF000, 0x2000, 0, 'c'}, {0xF000, 0x1000, 0, 'p'},
    {0x100, 0x100, 1, 'r'},   {0x80, 0x80, 2, 'w'},     {0x20, 0x20, 4, 'r'},
    {0x10, 0x10, 5, 'w'},     {0x4, 0x4, 7, 'r'},       {0x2, 0x2, 8, 'w'},
    {0x840, 0x840, 3, 's'},   {0x840, 0x800, 3, 'S'},   {0x840, 0x40, 3, 'x'},
    {0x408, 0x408, 6, 's'},   {0x408, 0x400, 6, 'S'},   {0x408, 0x8, 6, 'x'},
    {0x201, 0x201, 9, 't'},   {0x201, 0x200, 9, 'T'},   {0x201, 0x1, 9, 'x'},
    {0, 0, 0, 0},
};

// The user or group name, or the id as a signed number when the database
// has none. Looked up for every line.
std::string user_name(uint32_t uid) {
    const passwd* p = getpwuid(uid);
    return p ? p->pw_name : std::to_string(static_cast<int>(uid));
}

std::string group_name(uint32_t gid) {
    const group* g = getgrgid(gid);
    return g ? g->gr_name : std::to_string(static_cast<int>(gid));
}

}  // namespace

char* modestr(char* buffer, int mode) {
    strcpy(buffer, "----------");
    for (const mode_row* row = table; row->mask != 0; row++)
        if ((mode & row->mask) == row->value) buffer[row->position] = row->mode_char;
    return buffer;
}

int print_filename(const char* pathname, const inode_record* inode, bool short_ls) {
    if (short_ls) {
        printf("%s\n", pathname);
        return 1;
    }

    std::string owner = user_name(inode->uid);
    std::string grp = group_name(inode->gid);
    char mode[11];
    printf("%s %s/%s ", modestr(mode, inode->mode), owner.c_str(), grp.c_str());

    int names = static_cast<int>(owner.size() + grp.size());
    switch (inode->mode & 0xF000) {
    case 0x6000:
    case 0x2000: {
        // The size column ends 39 characters into the line for names of up
        // to 17 characters together.
        int width = names > 18 ? 0 : 18 - names;
        printf("%*s%3u,%3u ", width, " ", device_major(inode->data), device_minor(inode->data));
        break;
    }
    case 0x8000:
    case 0x4000:
    case 0xA000:
    case 0x1000:
    case 0xC000: {
        int width = names > 25 ? 0 : 25 - names;
        printf("%*lld ", width, static_cast<long long>(inode->data));
        break;
    }
    default:
        break;
    }

    time_t when = inode->time;
    tm local{};
    localtime_r(&when, &local);
    printf("%d-%02d-%02d %02d:%02d %s", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, pathname);
    if ((inode->mode & 0xF000) == 0xA000) printf(" -> %s", inode->symlink);
    printf("\n");
    return 1;
}

}  // namespace depack
