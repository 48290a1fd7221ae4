// Writes an image: the data area, then the inode and directory tables, the
// fragment, lookup and id tables, the superblock, and last the damage.
#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "blocks.h"
#include "content.h"
#include "fields.h"
#include "formats.h"
#include "output.h"
#include "testimg.h"
#include "tree.h"

namespace testimg {

namespace {

const uint32_t no_fragment = 0xFFFFFFFF;
const uint32_t table_block = 8192;  // contents of a fragment or lookup table block
const size_t blocks_per_batch = 32;
const size_t compress_threads = 4;

struct version_rules {
    int major;
    int minor;
    bool fragments;  // the version has fragments (and holes)
    bool index;      // large directories with index points appear by themselves
    uint32_t default_block;
    uint32_t max_block;
};

version_rules rules_for(int major, int minor) {
    if (major == 1 && minor == 0) return {1, 0, false, false, 32768, 32768};
    if (major == 2 && (minor == 0 || minor == 1)) return {2, minor, true, minor == 1, 65536, 1u << 20};
    if (major == 3 && minor == 0) return {3, 0, true, true, 65536, 1u << 20};
    if (major == 3 && minor == 1) return {3, 1, true, true, 131072, 1u << 20};
    throw std::runtime_error("no version " + std::to_string(major) + "." + std::to_string(minor));
}

// Everything the writer learns about one inode on its way.
struct inode_state {
    inode_info info;
    uint32_t block = 0;
    uint32_t offset = 0;
    uint32_t runs = 0;  // directories: runs in the listing
};

class image_builder {
public:
    image_builder(const image_spec& spec, image_output& out)
        : spec_(spec), opts_(spec.opts), order_(spec.order), rules_(rules_for(spec.major, spec.minor)),
          out_(out) {}

    void build(layout* where);

private:
    const image_spec& spec_;
    const options& opts_;
    byte_order order_;
    version_rules rules_;
    image_output& out_;
    uint32_t block_size_ = 0;
    uint16_t block_log_ = 0;
    image_tree tree_;
    std::vector<inode_state> inodes_;  // by node
    std::vector<uint32_t> uids_, gids_;
    std::string fragment_buffer_;
    std::vector<std::pair<uint64_t, uint32_t>> fragments_;
    layout lay_;

    const entry* entry_of(int node) const {
        int e = tree_.nodes[node].entry_index;
        return e < 0 ? nullptr : &spec_.entries[e];
    }
    static const std::vector<field_value>& none() {
        static const std::vector<field_value> empty;
        return empty;
    }
    bool wants_extended(int node) const {
        const entry* e = entry_of(node);
        return opts_.extended_inodes || (e && e->extended);
    }
    uint32_t fragment_word(const std::string& bytes);
    void write_file_data(int node);
    void flush_fragment();
    void assign_ids();
    std::string encode_inode(const inode_info& in, const std::vector<field_value>& damage) const;
    void write_directory(int node, metadata_stream& dirs);
    void patch_lengths(metadata_stream& s, table_kind kind);
    uint64_t write_stream(metadata_stream& s, table_kind kind);
    void write_superblock();
};

// Writes a fragment block and returns its size word.
uint32_t image_builder::fragment_word(const std::string& bytes) {
    std::string packed_bytes;
    bool compressed = !opts_.uncompressed_fragments && compress_smaller(bytes, opts_.level, packed_bytes);
    const std::string& body = compressed ? packed_bytes : bytes;
    out_.append(body);
    return static_cast<uint32_t>(body.size()) | (compressed ? 0 : 0x1000000);
}

void image_builder::flush_fragment() {
    if (fragment_buffer_.empty()) return;
    uint64_t at = out_.size();
    uint32_t word = fragment_word(fragment_buffer_);
    fragments_.push_back({at, word});
    fragment_buffer_.clear();
}

// One data block on its way: on a worker thread its contents are made,
// tested for all zeros and compressed.
struct prepared_block {
    uint64_t offset = 0;  // in the file
    size_t length = 0;
    std::string raw;
    std::string packed;
    bool compressed = false;
    bool hole = false;
};

void prepare_blocks(const content& data, std::vector<prepared_block>& blocks, size_t count, bool holes,
                    bool uncompressed, int level) {
    auto work = [&](size_t first, size_t step) {
        for (size_t i = first; i < count; i += step) {
            prepared_block& b = blocks[i];
            content_range(data, b.offset, b.length, b.raw);
            b.hole = holes && std::all_of(b.raw.begin(), b.raw.end(), [](char c) { return c == 0; });
            b.compressed = !b.hole && !uncompressed && compress_smaller(b.raw, level, b.packed);
        }
    };
    size_t threads = std::min<size_t>({count, compress_threads, std::max(1u, std::thread::hardware_concurrency())});
    if (threads <= 1) {
        work(0, 1);
        return;
    }
    std::vector<std::thread> pool;
    std::exception_ptr failure;
    std::mutex failure_lock;
    for (size_t t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            try {
                work(t, threads);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failure_lock);
                failure = std::current_exception();
            }
        });
    for (auto& th : pool) th.join();
    if (failure) std::rethrow_exception(failure);
}

void image_builder::write_file_data(int node) {
    const entry& e = *entry_of(node);
    inode_info& in = inodes_[node].info;
    uint64_t size = content_size(e.data);
    uint64_t full = size / block_size_;
    uint64_t tail = size % block_size_;
    bool use_fragment = rules_.fragments && opts_.fragments && tail > 0 && (full == 0 || opts_.always_use_fragments);
    uint64_t count = full + (tail > 0 && !use_fragment ? 1 : 0);
    in.file_size = size;
    in.start_block = out_.size();
    // Blocks are made and compressed a batch at a time, then written in order.
    std::vector<prepared_block> batch(blocks_per_batch);
    for (uint64_t first = 0; first < count; first += blocks_per_batch) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(blocks_per_batch, count - first));
        for (size_t k = 0; k < n; k++) {
            batch[k].offset = (first + k) * block_size_;
            batch[k].length = static_cast<size_t>(std::min<uint64_t>(block_size_, size - batch[k].offset));
        }
        prepare_blocks(e.data, batch, n, rules_.fragments && opts_.sparse, opts_.uncompressed_data, opts_.level);
        for (size_t k = 0; k < n; k++) {
            const prepared_block& b = batch[k];
            if (b.hole) {
                in.words.push_back(0);
                continue;
            }
            const std::string& body = b.compressed ? b.packed : b.raw;
            out_.append(body);
            uint32_t len = static_cast<uint32_t>(body.size());
            if (rules_.major == 1)
                in.words.push_back((len & 0x7FFF) | (b.compressed ? 0 : 0x8000));
            else
                in.words.push_back(len | (b.compressed ? 0 : 0x1000000));
        }
    }
    if (use_fragment) {
        std::string buffer;
        content_range(e.data, full * block_size_, static_cast<size_t>(tail), buffer);
        if (fragment_buffer_.size() + tail > block_size_) flush_fragment();
        in.fragment = static_cast<uint32_t>(fragments_.size());
        in.frag_offset = static_cast<uint32_t>(fragment_buffer_.size());
        fragment_buffer_ += buffer;
    }
    for (const auto& [index, word] : e.block_words) {
        if (index >= in.words.size()) throw std::runtime_error("'" + e.path + "' has no block " + std::to_string(index));
        in.words[index] = word;
    }
}

// Uids in order of first use; a gid equal to its inode's uid is stored as
// the "same as uid" index, other gids in order of first use.
void image_builder::assign_ids() {
    uint32_t same = rules_.major == 1 ? 15 : 255;
    for (int node : tree_.order) {
        const entry* e = entry_of(node);
        uint32_t uid = e ? e->uid : 0, gid = e ? e->gid : 0;
        auto u = std::find(uids_.begin(), uids_.end(), uid);
        if (u == uids_.end()) u = uids_.insert(uids_.end(), uid);
        inodes_[node].info.uid_index = static_cast<uint32_t>(u - uids_.begin());
        if (gid == uid) {
            inodes_[node].info.guid_index = same;
        } else {
            auto g = std::find(gids_.begin(), gids_.end(), gid);
            if (g == gids_.end()) g = gids_.insert(gids_.end(), gid);
            inodes_[node].info.guid_index = static_cast<uint32_t>(g - gids_.begin());
        }
    }
    if (uids_.size() > 255) throw std::runtime_error("more than 255 uids");
    if (gids_.size() > same) throw std::runtime_error("more than " + std::to_string(same) + " gids");
}

std::string image_builder::encode_inode(const inode_info& in, const std::vector<field_value>& damage) const {
    if (rules_.major == 3) return encode_inode_v3(in, order_, damage);
    if (rules_.major == 2) return encode_inode_v2(in, order_, damage);
    return encode_inode_v1(in, order_, damage);
}

// Adds the listing of directory `node` to the directory table and fills in
// where it lies; the entries' inodes are all written already.
void image_builder::write_directory(int node, metadata_stream& dirs) {
    inode_info& in = inodes_[node].info;
    const bool v3 = rules_.major == 3;
    const uint32_t header_bytes = v3 ? 9 : 4, entry_bytes = v3 ? 5 : 3;
    const uint32_t run_limit = std::clamp<uint32_t>(opts_.run_entries, 1, 256);
    const bool may_index = rules_.index;

    struct run {
        uint32_t start_block = 0;
        uint32_t first_number = 0;
        std::vector<int> children;
        bool index_point = false;
        uint32_t at = 0;  // byte offset in the listing
    };
    std::vector<run> runs;
    uint32_t length = 0, last_index = 0;
    for (int child : tree_.nodes[node].children) {
        const inode_state& target = inodes_[tree_.nodes[child].owner];
        uint32_t bytes = entry_bytes + static_cast<uint32_t>(tree_.nodes[child].name.size());
        int64_t delta = runs.empty() ? 0 : int64_t(target.info.number) - runs.back().first_number;
        bool over_index = may_index && !runs.empty() && length + bytes - last_index > 8192;
        if (runs.empty() || runs.back().children.size() >= run_limit || target.block != runs.back().start_block ||
            (v3 && (delta < -32768 || delta > 32767)) || over_index) {
            run r;
            r.start_block = target.block;
            r.first_number = target.info.number;
            r.at = length;
            if (over_index) {
                r.index_point = true;
                last_index = length;
            }
            runs.push_back(r);
            length += header_bytes;
        }
        runs.back().children.push_back(child);
        length += bytes;
    }

    inodes_[node].runs = static_cast<uint32_t>(runs.size());
    in.listing_block = dirs.block();
    in.listing_offset = dirs.offset();
    const entry* self = entry_of(node);
    for (const run& r : runs) {
        if (r.index_point)
            in.index.push_back({r.at, dirs.block(), tree_.nodes[r.children.front()].name});
        const auto& damage = self && &r == &runs.front() ? self->header_fields : none();
        uint32_t count = static_cast<uint32_t>(r.children.size());
        dirs.add(v3 ? encode_dir_header_v3(count, r.start_block, r.first_number, order_, damage)
                    : encode_dir_header_v2(count, r.start_block, order_, damage));
        for (int child : r.children) {
            const tree_node& c = tree_.nodes[child];
            const inode_state& target = inodes_[c.owner];
            dir_entry_info d;
            d.offset = target.offset;
            d.type = target.info.type == type_ldir ? type_dir : target.info.type == type_lfile ? type_file
                                                                                                : target.info.type;
            d.name = c.name;
            d.number_delta = static_cast<int32_t>(int64_t(target.info.number) - r.first_number);
            const entry* e = entry_of(child);
            const auto& fields = e ? e->dirent_fields : none();
            dirs.add(v3 ? encode_dir_entry_v3(d, order_, fields) : encode_dir_entry_v2(d, order_, fields));
        }
    }

    uint64_t stored = v3 ? uint64_t(length) + 3 : length;
    in.listing_size = static_cast<uint32_t>(stored);
    bool extended = wants_extended(node) && rules_.major >= 2;
    bool too_long = stored >= (1u << 19);
    if (too_long && !(rules_.major == 3 || (rules_.major == 2 && rules_.minor == 1)))
        throw std::runtime_error("a listing too long for version " + std::to_string(rules_.major) + "." +
                                 std::to_string(rules_.minor));
    if (rules_.major >= 2 && (extended || too_long || !in.index.empty())) in.type = type_ldir;
    if (in.type == type_ldir && stored >= (1u << 27)) throw std::runtime_error("a listing too long for 27 bits");
}

void image_builder::patch_lengths(metadata_stream& s, table_kind kind) {
    for (const auto& m : spec_.dmg.metablocks) {
        if (m.table != kind) continue;
        if (m.block >= s.block_starts().size()) throw std::runtime_error("no metadata block " + std::to_string(m.block));
        std::string word;
        put_u16(word, m.word, order_);
        s.stored().replace(s.block_starts()[m.block], 2, word);
    }
}

// Writes a finished table and returns its image position; records the
// positions of its blocks.
uint64_t image_builder::write_stream(metadata_stream& s, table_kind kind) {
    s.finish();
    patch_lengths(s, kind);
    uint64_t at = out_.size();
    std::vector<uint64_t>* blocks = kind == table_kind::inode       ? &lay_.inode_blocks
                                    : kind == table_kind::directory ? &lay_.directory_blocks
                                    : kind == table_kind::fragment  ? &lay_.fragment_blocks
                                                                    : nullptr;
    if (blocks)
        for (uint64_t b : s.block_starts()) blocks->push_back(at + b);
    out_.append(s.stored());
    return at;
}

void image_builder::write_superblock() {
    const int major = rules_.major;
    packed sb(superblock_structure());
    sb.set("magic", 0x73717368).set("inode_count", lay_.inode_count).set("major", major).set("minor", rules_.minor)
        .set("block_size_16", block_size_ & 0xFFFF).set("block_log", block_log_).set("flags", lay_.flags)
        .set("uid_count", uids_.size()).set("guid_count", gids_.size()).set("mkfs_time", opts_.mkfs_time)
        .set("root_inode", lay_.root_inode);
    if (major == 3) {
        sb.set("block_size", block_size_).set("fragment_count", lay_.fragment_count)
            .set("bytes_used", lay_.bytes_used).set("uid_start", lay_.uid_start).set("guid_start", lay_.guid_start)
            .set("inode_table_start", lay_.inode_table_start)
            .set("directory_table_start", lay_.directory_table_start)
            .set("fragment_table_start", lay_.fragment_table_start)
            .set("lookup_table_start", lay_.lookup_table_start);
    } else {
        sb.set("bytes_used_32", lay_.bytes_used).set("uid_start_32", lay_.uid_start)
            .set("guid_start_32", lay_.guid_start).set("inode_table_start_32", lay_.inode_table_start)
            .set("directory_table_start_32", lay_.directory_table_start);
        if (major == 2)
            sb.set("block_size", block_size_).set("fragment_count", lay_.fragment_count)
                .set("fragment_table_start_32", lay_.fragment_table_start);
    }
    sb.apply(spec_.dmg.superblock);
    out_.write_at(0, sb.bytes(order_));
}

void image_builder::build(layout* where) {
    block_size_ = opts_.block_size ? opts_.block_size : rules_.default_block;
    if (block_size_ < 512 || block_size_ > rules_.max_block || (block_size_ & (block_size_ - 1)))
        throw std::runtime_error("block size " + std::to_string(block_size_) + " does not suit this version");
    while ((1u << block_log_) < block_size_) block_log_++;

    tree_ = build_tree(spec_);
    inodes_.resize(tree_.nodes.size());
    const uint32_t count = static_cast<uint32_t>(tree_.order.size());

    // Version-neutral inode descriptions.
    for (int node : tree_.order) {
        const tree_node& n = tree_.nodes[node];
        const entry* e = entry_of(node);
        inode_info& in = inodes_[node].info;
        in.mode = (e ? e->mode : 0755) & 07777;
        in.mtime = e ? e->mtime : opts_.mkfs_time;
        in.number = n.number;
        in.nlink = n.nlink;
        switch (n.type) {
        case entry_type::directory:
            in.type = type_dir;
            in.parent = node == 0 ? count + 1 : tree_.nodes[n.parent].number;
            break;
        case entry_type::file: in.type = type_file; break;
        case entry_type::symlink:
            in.type = type_symlink;
            in.target = e->target;
            if (in.target.size() > 65535) throw std::runtime_error("symbolic link target too long");
            break;
        case entry_type::block_device: in.type = type_block; in.rdev = e->rdev; break;
        case entry_type::char_device: in.type = type_char; in.rdev = e->rdev; break;
        case entry_type::fifo: in.type = type_fifo; break;
        case entry_type::socket: in.type = type_socket; break;
        case entry_type::hardlink: break;  // never an owner
        }
    }
    assign_ids();

    // Data area.
    out_.append_zeros(superblock_structure().bytes);
    for (int node : tree_.order)
        if (tree_.nodes[node].type == entry_type::file) write_file_data(node);
    flush_fragment();

    // Inode and directory tables, in one walk: each directory's listing
    // goes in just before its inode.
    metadata_stream inode_table(opts_.metadata_block_size, opts_.uncompressed_inodes, opts_.check_data, order_, opts_.level);
    metadata_stream dir_table(opts_.metadata_block_size, opts_.uncompressed_inodes, opts_.check_data, order_, opts_.level);
    for (int node : tree_.order) {
        inode_info& in = inodes_[node].info;
        if (in.type == type_dir) write_directory(node, dir_table);
        if (in.type == type_file) {
            bool large = rules_.major == 3 && (in.nlink > 1 || in.file_size >> 32 || wants_extended(node));
            if (large) in.type = type_lfile;
            if (rules_.major < 3 && (in.file_size >> 32 || in.start_block >> 32))
                throw std::runtime_error("file too big for version " + std::to_string(rules_.major));
        }
        inodes_[node].block = inode_table.block();
        inodes_[node].offset = inode_table.offset();
        const entry* e = entry_of(node);
        inode_table.add(encode_inode(in, e ? e->inode_fields : none()));
    }
    lay_.root_inode = (uint64_t(inodes_[0].block) << 16) | inodes_[0].offset;
    lay_.inode_table_start = write_stream(inode_table, table_kind::inode);
    lay_.directory_table_start = write_stream(dir_table, table_kind::directory);

    // Fragment table: entries in 8192-byte metadata blocks, then the index.
    lay_.fragment_count = static_cast<uint32_t>(fragments_.size());
    if (rules_.major >= 2) {
        metadata_stream frags(table_block, opts_.uncompressed_fragments, opts_.check_data, order_, opts_.level);
        for (size_t i = 0; i < fragments_.size(); i++) {
            std::vector<field_value> damage;
            for (const auto& f : spec_.dmg.fragments)
                if (f.index == i) damage.push_back({f.field, f.value});
            frags.add(rules_.major == 3 ? encode_fragment_entry_v3(fragments_[i].first, fragments_[i].second, order_, damage)
                                        : encode_fragment_entry_v2(fragments_[i].first, fragments_[i].second, order_, damage));
        }
        for (const auto& f : spec_.dmg.fragments)
            if (f.index >= fragments_.size()) throw std::runtime_error("no fragment " + std::to_string(f.index));
        uint64_t at = write_stream(frags, table_kind::fragment);
        std::string index;
        for (uint64_t b : frags.block_starts())
            rules_.major == 3 ? put_u64(index, at + b, order_) : put_u32(index, static_cast<uint32_t>(at + b), order_);
        lay_.fragment_table_start = out_.size();
        out_.append(index);
    }

    // Lookup table (exportable version 3): inode reference by inode number.
    lay_.lookup_table_start = rules_.major == 3 ? ~uint64_t(0) : 0;
    if (rules_.major == 3 && opts_.exportable) {
        metadata_stream lookup(table_block, opts_.uncompressed_inodes, opts_.check_data, order_, opts_.level);
        for (int node : tree_.order) {
            std::string ref;
            put_u64(ref, (uint64_t(inodes_[node].block) << 16) | inodes_[node].offset, order_);
            lookup.add(ref);
        }
        uint64_t at = write_stream(lookup, table_kind::lookup);
        std::string index;
        for (uint64_t b : lookup.block_starts()) put_u64(index, at + b, order_);
        lay_.lookup_table_start = out_.size();
        out_.append(index);
    }

    // Id tables.
    lay_.uid_start = out_.size();
    std::string ids;
    for (uint32_t u : uids_) put_u32(ids, u, order_);
    lay_.guid_start = lay_.uid_start + ids.size();
    for (uint32_t g : gids_) put_u32(ids, g, order_);
    out_.append(ids);
    if (rules_.major == 1) lay_.fragment_table_start = lay_.uid_start;

    lay_.bytes_used = out_.size();
    lay_.inode_count = count;
    lay_.block_size = block_size_;
    lay_.block_log = block_log_;
    lay_.flags = static_cast<uint8_t>((opts_.uncompressed_inodes ? 0x01 : 0) | (opts_.uncompressed_data ? 0x02 : 0) |
                                      (opts_.check_data ? 0x04 : 0) | (opts_.uncompressed_fragments ? 0x08 : 0) |
                                      (rules_.major >= 2 && !opts_.fragments ? 0x10 : 0) |
                                      (opts_.always_use_fragments ? 0x20 : 0) | (opts_.duplicates_removed ? 0x40 : 0) |
                                      (opts_.exportable ? 0x80 : 0));
    lay_.uids = uids_;
    lay_.gids = gids_;
    lay_.fragment_entries = fragments_;
    write_superblock();

    // Padding and damage.
    if (opts_.pad_to > 1 && out_.size() % opts_.pad_to) out_.append_zeros(opts_.pad_to - out_.size() % opts_.pad_to);
    for (const auto& p : spec_.dmg.patches) out_.write_at(p.offset, p.bytes);
    for (const auto& f : spec_.dmg.flips) out_.xor_at(f.offset, f.mask);
    if (spec_.dmg.truncate_to) out_.truncate(*spec_.dmg.truncate_to);

    if (where) {
        for (size_t i = 0; i < spec_.entries.size(); i++) {
            const tree_node& n = tree_.nodes[tree_.node_of_entry[i]];
            const inode_state& s = inodes_[n.owner];
            entry_layout el;
            el.path = spec_.entries[i].path;
            el.inode_number = s.info.number;
            el.inode_block = s.block;
            el.inode_offset = s.offset;
            el.type_code = s.info.type;
            el.data_start = s.info.start_block;
            el.block_words = s.info.words;
            el.fragment = s.info.fragment;
            el.fragment_offset = s.info.frag_offset;
            el.listing_block = s.info.listing_block;
            el.listing_offset = s.info.listing_offset;
            el.listing_size = s.info.listing_size;
            el.run_count = s.runs;
            el.index_count = static_cast<uint32_t>(s.info.index.size());
            lay_.entries.push_back(el);
        }
        *where = lay_;
    }
}

}  // namespace

const entry_layout* layout::find(const std::string& path) const {
    auto trim = [](std::string p) {
        while (!p.empty() && p.front() == '/') p.erase(p.begin());
        while (!p.empty() && p.back() == '/') p.pop_back();
        return p;
    };
    for (const auto& e : entries)
        if (trim(e.path) == trim(path)) return &e;
    return nullptr;
}

std::string make_image(const image_spec& spec, layout* where) {
    std::string bytes;
    image_output out(&bytes);
    image_builder(spec, out).build(where);
    return bytes;
}

void write_image(const image_spec& spec, const std::string& path, layout* where) {
    image_output out(path);
    image_builder(spec, out).build(where);
    out.finish();
}

}  // namespace testimg
