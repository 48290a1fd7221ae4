/*
 * Turns the argument vector into a parsed_options. A help or version request is answered first.
 * Otherwise one pass over the arguments sets the flags, cuts each -o list at its commas for
 * take_option, and gathers everything else as names. The first bad option ends the pass, while the
 * number of names is checked after it. Failures leave through mistake, which sets exit status 1; a
 * usable command line keeps exit_status at -1, which tells run_depackfs to go on.
 */
#include "depackfs/options.h"

#include <cstring>
#include <string_view>

#include "common/program_info.h"

namespace depackfs {

void print_usage(std::FILE* to)
{
    std::fputs("Usage: depackfs [options] IMAGE MOUNTPOINT\n"
               "Mounts the squashfs image IMAGE (versions 1.x to 4.0, either byte order) read-only\n"
               "on MOUNTPOINT. Unmount with fusermount3 -u MOUNTPOINT.\n"
               "\n"
               "  -o offset=N|auto  the image begins N bytes into IMAGE (decimal or 0x hex, K, M or G\n"
               "                    for multiples of 1024); auto takes the first superblock found\n"
               "  -o uid=N, gid=N   show every entry as owned by user N, group N\n"
               "  -o cache=MB       keep at most MB megabytes of inflated blocks (default 64)\n"
               "  -o allow_other    let other users see the mount (when the system permits)\n"
               "  -f                stay in the foreground; SIGINT and SIGTERM unmount\n"
               "  -d                print FUSE's debugging output (implies -f)\n"
               "  -s                serve requests on one thread\n"
               "  --help, --version\n",
               to);
}

namespace {

// Takes decimal digits only, so a sign, a space or a 0x prefix fails. max itself is accepted and
// must be at least 9, or max - digit could wrap. out is written only on success.
bool read_number(std::string_view text, uint64_t max, uint64_t& out)
{
    // Twenty digits hold the largest uint64_t; leading zeros count towards the limit.
    if (text.empty() || text.size() > 20) return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so n can neither pass max nor wrap. With max 4294967294 and n
        // 429496729, digit 4 gives a limit of 429496729 and passes; digit 5 gives 429496728 and
        // fails.
        if (n > (max - digit) / 10) return false;
        n = n * 10 + digit;
    }
    out = n;
    return true;
}

// The largest cache= value: the cache must fit the address space.
constexpr uint64_t MAX_CACHE_MB = sizeof(void*) == 4 ? 2048 : 1048576;

// One -o option: depackfs's own are read here, others kept for FUSE.
// False after a message.
bool take_option(std::string_view o, mount_options& m)
{
    // A piece cut from a comma list has no terminator of its own, and the %s messages need one.
    const std::string text(o);
    auto value_of = [&](std::string_view name) { return o.substr(name.size()); };
    if (o.starts_with("offset=")) {
        const std::string value(value_of("offset="));
        uint64_t bytes = 0;
        switch (depack::parse_offset(value.c_str(), &bytes)) {
        case depack::offset_value::bytes:
            m.offset = {1, 0, bytes};
            return true;
        case depack::offset_value::automatic:
            m.offset = {1, 1, 0};
            return true;
        case depack::offset_value::negative:
            std::fprintf(stderr, "depackfs: offset=%s is negative\n", value.c_str());
            return false;
        case depack::offset_value::too_large:
            std::fprintf(stderr, "depackfs: offset=%s is too large\n", value.c_str());
            return false;
        case depack::offset_value::not_number:
            // Leaves the switch for the message after it.
            break;
        }
        std::fprintf(stderr, "depackfs: offset=%s is not a number of bytes or auto\n", value.c_str());
        return false;
    }
    for (const char* name : {"uid=", "gid="}) {
        if (!o.starts_with(name)) continue;
        uint64_t id = 0;
        // The bound keeps the cast to uint32_t exact and shuts out 4294967295, which as a 32-bit
        // id is -1 and means "no change" to chown.
        if (!read_number(value_of(name), 0xFFFFFFFEu, id)) {
            std::fprintf(stderr, "depackfs: %s is not a user or group number\n", text.c_str());
            return false;
        }
        (name[0] == 'u' ? m.owners.uid : m.owners.gid) = static_cast<uint32_t>(id);
        return true;
    }
    if (o.starts_with("cache=")) {
        uint64_t mb = 0;
        // read_number lets 0 through, so it is refused separately.
        if (!read_number(value_of("cache="), MAX_CACHE_MB, mb) || mb == 0) {
            std::fprintf(stderr, "depackfs: %s is not a number of megabytes from 1 to %llu\n", text.c_str(),
                         static_cast<unsigned long long>(MAX_CACHE_MB));
            return false;
        }
        m.cache_mb = mb;
        return true;
    }
    // An empty piece, as a doubled or trailing comma leaves, is dropped silently. Names unknown
    // here are not checked; they are kept in the order given.
    if (!o.empty()) m.fuse_options.push_back(text);
    return true;
}

}  // namespace

parsed_options parse_options(int argc, char* argv[])
{
    parsed_options p;
    mount_options& m = p.options;
    // Returns a copy of p, with whatever options were read so far.
    auto mistake = [&p] {
        std::fputs("Try 'depackfs --help' for more information.\n", stderr);
        p.exit_status = 1;
        return p;
    };
    switch (long_request_of(argc, argv)) {
    case long_request::help:
        print_usage(stdout);
        p.exit_status = 0;
        return p;
    case long_request::version:
        std::fputs(version_line("depackfs").c_str(), stdout);
        p.exit_status = 0;
        return p;
    case long_request::none:
        break;
    }
    std::vector<std::string> names;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (arg == "-f") {
            m.foreground = true;
        } else if (arg == "-d") {
            m.debug = m.foreground = true;
        } else if (arg == "-s") {
            m.single_thread = true;
        } else if (arg.starts_with("-o")) {
            // The value may be joined or separate: -oallow_other leaves allow_other here, a bare
            // -o leaves nothing and takes the next argument.
            std::string_view list = arg.substr(2);
            if (list.empty()) {
                if (i + 1 == argc) {
                    std::fputs("depackfs: -o needs a value\n", stderr);
                    return mistake();
                }
                // Moving i on keeps the loop from reading the value again as a name or a flag.
                list = argv[++i];
            }
            while (true) {
                const size_t comma = list.find(',');
                // Without a comma, the length is npos and substr takes all that remains, so
                // uid=5,ro gives uid=5, then ro.
                if (!take_option(list.substr(0, comma), m)) return mistake();
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Flags cannot be combined: -fd ends up here. A lone - is counted as a name instead.
            report_unknown_option(stderr, "depackfs", argv[i]);
            return mistake();
        } else {
            names.emplace_back(arg);
        }
    }
    // Counted after the loop, so options may stand before, between or after the two names.
    if (names.size() != 2) {
        std::fputs(names.size() < 2 ? "depackfs: an image and a mount point are needed\n"
                                    : "depackfs: only an image and a mount point may be named\n",
                   stderr);
        return mistake();
    }
    m.image = names[0];
    m.mountpoint = names[1];
    return p;
}

}  // namespace depackfs
