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

const uint32_t table_block = 8192;  // contents of a fragment or lookup table block
// This bounds memory. write_file_data keeps one batch of blocks at a time, so with 1 MiB blocks
// about 32 MiB of contents, plus their compressed forms, is held however long the file is.
const size_t blocks_per_batch = 32;
const size_t compress_threads = 4;

// The LZMA framings; a 4.0 superblock names each of them lzma.
bool lzma_family(compressor kind) {
    return kind == compressor::lzma || kind == compressor::lzma_raw || kind == compressor::lzma_5byte;
}

// What a format version allows. rules_for fills this in by position, so the order of the fields
// matters. major and minor go into the superblock, and minor 76 is kept as given while its other
// rules equal those of minor 1.
struct version_rules {
    int major;
    int minor;
    bool fragments;  // the version has fragments (and holes)
    bool index;      // large directories with index points appear by themselves
    uint32_t default_block;
    uint32_t max_block;
};

// Minor 76 marks firmware images that are otherwise 2.1 or 3.1.
version_rules rules_for(int major, int minor) {
    if (major == 1 && minor == 0) return {1, 0, false, false, 32768, 32768};
    if (major == 2 && minor == 0) return {2, 0, true, false, 65536, 1u << 20};
    if (major == 2 && (minor == 1 || minor == 76)) return {2, minor, true, true, 65536, 1u << 20};
    if (major == 3 && minor == 0) return {3, 0, true, true, 65536, 1u << 20};
    if (major == 3 && (minor == 1 || minor == 76)) return {3, minor, true, true, 131072, 1u << 20};
    // 4.0 directories get their index from the runs, not from index points.
    if (major == 4 && minor == 0) return {4, 0, true, false, 131072, 1u << 20};
    throw std::runtime_error("no version " + std::to_string(major) + "." + std::to_string(minor));
}

// Everything the writer learns about one inode on its way.
struct inode_state {
    // block and offset give the inode's place in the inode table as a metadata_stream reports it.
    // They stay 0 until build() writes the inode, and for nodes that own no inode, so written_
    // tells a real 0/0 from an unset one.
    inode_info info;
    uint32_t block = 0;
    uint32_t offset = 0;
    uint32_t runs = 0;  // directories: runs in the listing
};

// The result is filled by position, so the values must follow the member order of compression. It
// is called twice, since metadata blocks and data blocks may use different compressors while
// sharing level, BCJ and LZMA settings.
compression compression_of(const options& o, compressor kind) {
    return {kind, o.level, o.bcj, o.lzma_properties, o.lzma_dictionary, o.end_marker};
}

// Builds one image and is then spent. build() appends to the id, fragment and layout members
// without clearing them and counts block_log_ up from 0, so every build needs a fresh object, as
// settle() makes for each pass. The spec, the output and the known positions are held by reference
// and must outlive the builder.
class image_builder {
public:
    // Inode positions by tree node, as a previous build of the same
    // description found them (empty for the first build).
    using positions = std::vector<std::pair<uint32_t, uint32_t>>;

    image_builder(const image_spec& spec, image_output& out, const positions& known)
        : spec_(spec), opts_(spec.opts), order_(spec.order), length_order_(spec.opts.length_words.value_or(spec.order)),
          rules_(rules_for(spec.major, spec.minor)), how_(compression_of(spec.opts, spec.opts.compression)),
          data_how_(compression_of(spec.opts, spec.opts.data_compression.value_or(spec.opts.compression))),
          out_(out), known_(known) {}

    // Appends the areas in image order and fills lay_ with their positions on the way. If where is
    // not null it receives the layout at the end. Descriptions that the version cannot hold are
    // reported by exception, which may leave the output partly written.
    void build(layout* where);

    // True when every inode that a listing named before it was written
    // (a directory link to an ancestor or a later directory) got the
    // position that listing used; otherwise build again with positions().
    bool settled() const;
    positions found() const;

private:
    const image_spec& spec_;
    const options& opts_;
    byte_order order_;
    // Kept apart from order_ because the option length_words can give the metadata length words
    // another byte order than the fields. Where the option is not set, both are the same.
    byte_order length_order_;  // of metadata length words
    version_rules rules_;
    compression how_;       // metadata blocks
    compression data_how_;  // data and fragment blocks
    image_output& out_;
    uint32_t block_size_ = 0;
    uint16_t block_log_ = 0;
    image_tree tree_;
    std::vector<inode_state> inodes_;  // by node
    const positions& known_;
    std::vector<bool> written_;        // by node: its inode is in the inode table
    // Filled by position_of() and checked by settled(). It holds one item for each listing entry
    // that used a provisional position, so a node that several listings name early appears several
    // times.
    std::vector<std::pair<int, std::pair<uint32_t, uint32_t>>> forward_;  // node, position used before it was written
    std::vector<uint32_t> uids_, gids_;
    std::string fragment_buffer_;
    std::vector<std::pair<uint64_t, uint32_t>> fragments_;
    std::vector<std::vector<xattr_entry>> xattr_sets_;  // 4.0: distinct sets by xattr index
    layout lay_;
    // Set by write_compressor_options() once a block has been written. build() turns it into
    // superblock flag 0x400, so the flag tells what the image holds and not what was asked for.
    bool compressor_options_ = false;
    bool v4() const { return rules_.major == 4; }

    // Returns null for directories that build_tree made up for missing parents, and possibly for
    // the root. Callers that handle directories must allow for null; files, links and devices come
    // from an entry.
    const entry* entry_of(int node) const {
        int e = tree_.nodes[node].entry_index;
        return e < 0 ? nullptr : &spec_.entries[e];
    }
    // A static object, so that expressions choosing between an entry's damage list and none() can
    // bind a reference that stays valid after the call.
    static const std::vector<field_value>& none() {
        static const std::vector<field_value> empty;
        return empty;
    }
    bool wants_extended(int node) const {
        const entry* e = entry_of(node);
        return opts_.extended_inodes || (e && e->extended);
    }
    uint32_t fragment_word(const std::string& bytes);
    std::pair<uint32_t, uint32_t> position_of(int node);
    void write_file_data(int node);
    void flush_fragment();
    void assign_ids();
    void assign_xattrs();
    void write_compressor_options();
    uint64_t write_indexed(metadata_stream& s, table_kind kind);
    void write_xattr_tables();
    void write_superblock_4();
    std::string encode_inode(const inode_info& in, const std::vector<field_value>& damage) const;
    void write_directory(int node, metadata_stream& dirs);
    void patch_lengths(metadata_stream& s, table_kind kind);
    uint64_t write_stream(metadata_stream& s, table_kind kind);
    void write_superblock();
    uint64_t magic() const;
    void check_compression() const;
};

// Where the inode of `node` lies; for one not written yet, where the last
// build put it (or block 0 offset 0 in the first build).
std::pair<uint32_t, uint32_t> image_builder::position_of(int node) {
    // Testing written_ and not the position itself matters, since block 0 offset 0 is the valid
    // place of the first inode.
    if (written_[node]) return {inodes_[node].block, inodes_[node].offset};
    std::pair<uint32_t, uint32_t> at = known_.empty() ? std::make_pair(0u, 0u) : known_[node];
    forward_.push_back({node, at});
    return at;
}

bool image_builder::settled() const {
    // Run this after build(), when inodes_ holds the final positions. An image in which no listing
    // named an inode early has an empty forward_ and is settled at once.
    for (const auto& [node, at] : forward_)
        if (at != std::make_pair(inodes_[node].block, inodes_[node].offset)) return false;
    return true;
}

// The result is indexed by node, like known_. It carries over to another build of the same
// description because build_tree gives the same nodes for the same spec.
image_builder::positions image_builder::found() const {
    positions p;
    for (const inode_state& s : inodes_) p.push_back({s.block, s.offset});
    return p;
}

// Writes a fragment block and returns its size word.
uint32_t image_builder::fragment_word(const std::string& bytes) {
    // Bit 24 of the word marks a block stored as it is; the bits below hold the stored length. A
    // block of 3000 compressed bytes gives 0xBB8, and 3000 bytes stored raw give 0x1000BB8.
    std::string packed_bytes;
    bool compressed = !opts_.uncompressed_fragments && compress_smaller(bytes, data_how_, packed_bytes);
    const std::string& body = compressed ? packed_bytes : bytes;
    out_.append(body);
    return static_cast<uint32_t>(body.size()) | (compressed ? 0 : 0x1000000);
}

void image_builder::flush_fragment() {
    // An empty buffer makes no table entry, so the final call in build() does nothing for an image
    // without tails.
    if (fragment_buffer_.empty()) return;
    // The position must be read before fragment_word() appends the block. Pushing the pair gives
    // the fragment the index that write_file_data already handed to the files whose tails are in
    // the buffer.
    uint64_t at = out_.size();
    uint32_t word = fragment_word(fragment_buffer_);
    fragments_.push_back({at, word});
    fragment_buffer_.clear();
}

// One data block on its way: on a worker thread its contents are made,
// tested for all zeros and compressed.
struct prepared_block {
    // The objects are reused from batch to batch, so hole is set anew on each path. A block known
    // to be zeros leaves compressed, raw and packed at their earlier values, which is why the
    // writing loop tests hole first.
    uint64_t offset = 0;  // in the file
    size_t length = 0;
    std::string raw;
    std::string packed;
    bool compressed = false;
    bool hole = false;
};

void prepare_blocks(const content& data, std::vector<prepared_block>& blocks, size_t count, bool holes,
                    bool uncompressed, const compression& how) {
    // Each worker takes every step-th block starting at its own number: with 4 threads, worker 1
    // takes blocks 1, 5, 9 and so on. No two workers touch the same block, so the blocks need no
    // lock.
    auto work = [&](size_t first, size_t step) {
        for (size_t i = first; i < count; i += step) {
            prepared_block& b = blocks[i];
            if (holes && content_zeros(data, b.offset, b.length)) {
                b.hole = true;  // sparse mode: known zeros are never made
                continue;
            }
            content_range(data, b.offset, b.length, b.raw);
            // A second test on the bytes made, for contents that content_zeros did not recognise
            // as zeros. Without it an all-zero block given as explicit data would be stored and
            // not become a hole.
            b.hole = holes && std::all_of(b.raw.begin(), b.raw.end(), [](char c) { return c == 0; });
            b.compressed = !b.hole && !uncompressed && compress_smaller(b.raw, how, b.packed);
        }
    };
    // hardware_concurrency() may return 0 when the number is unknown, hence the lower bound of 1.
    // A batch with one block gives one thread and runs in the caller without starting any.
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
            // An exception that left a thread's function would end the whole program. It is kept
            // instead, and rethrown in the caller only after all the threads are joined. If
            // several workers fail, the last one to store its exception wins.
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

// Writes one file's blocks and fills in the size, start, block words and fragment place that its
// inode needs. It must run before the inode tables are built. A tail goes to the shared fragment
// buffer and reaches the image only when that buffer is flushed.
void image_builder::write_file_data(int node) {
    const entry& e = *entry_of(node);
    inode_info& in = inodes_[node].info;
    uint64_t size = content_size(e.data);
    uint64_t full = size / block_size_;
    uint64_t tail = size % block_size_;
    // With 131072-byte blocks a file of 300000 bytes has 2 full blocks and a tail of 37856. By
    // default the tail becomes a third, short block, as only files under one block use fragments.
    // With always_use_fragments, count stays 2 and the tail goes into a fragment.
    bool use_fragment = rules_.fragments && opts_.fragments && tail > 0 && (full == 0 || opts_.always_use_fragments);
    uint64_t count = full + (tail > 0 && !use_fragment ? 1 : 0);
    in.file_size = size;
    // Taken before any block is appended. An empty file, or one held wholly in a fragment, writes
    // no block here, yet still records the current end of the data area.
    in.start_block = out_.size();
    // Blocks are made and compressed a batch at a time, then written in order.
    std::vector<prepared_block> batch(blocks_per_batch);
    for (uint64_t first = 0; first < count; first += blocks_per_batch) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(blocks_per_batch, count - first));
        for (size_t k = 0; k < n; k++) {
            batch[k].offset = (first + k) * block_size_;
            batch[k].length = static_cast<size_t>(std::min<uint64_t>(block_size_, size - batch[k].offset));
        }
        prepare_blocks(e.data, batch, n, rules_.fragments && opts_.sparse, opts_.uncompressed_data, data_how_);
        if (first == 0 && e.overlong > 0 && n > 0) {
            // Damage: block 0 inflates to more bytes than it covers.
            prepared_block& b = batch[0];
            b.hole = false;
            b.compressed = true;
            b.packed = compress_bytes(b.raw + std::string(e.overlong, '\0'), data_how_);
        }
        for (size_t k = 0; k < n; k++) {
            const prepared_block& b = batch[k];
            // A hole takes no space in the image: its word is 0 and nothing is appended. The bytes
            // it covers are summed in sparse, which later makes a 4.0 file take the extended
            // inode.
            if (b.hole) {
                in.words.push_back(0);
                in.sparse += b.length;
                continue;
            }
            const std::string& body = b.compressed ? b.packed : b.raw;
            out_.append(body);
            uint32_t len = static_cast<uint32_t>(body.size());
            // Version 1 words have 16 bits, with bit 15 marking a raw block. A raw block of 32768
            // bytes does not fit in the low 15 bits and gives 0x8000, a length of 0 with the mark.
            // It cannot be mistaken for a hole, as holes need rules_.fragments, which is false for
            // 1.0.
            if (rules_.major == 1)
                in.words.push_back((len & 0x7FFF) | (b.compressed ? 0 : 0x8000));
            else
                in.words.push_back(len | (b.compressed ? 0 : 0x1000000));
        }
    }
    if (use_fragment) {
        std::string buffer;
        content_range(e.data, full * block_size_, static_cast<size_t>(tail), buffer);
        // A tail is not split over two fragments. With 131072-byte blocks, 100000 bytes in the
        // buffer and a tail of 37856, the sum 137856 is too long, so the buffer is written first.
        // This comes after the file's own blocks, which therefore stay next to each other in the
        // image.
        if (fragment_buffer_.size() + tail > block_size_) flush_fragment();
        // The buffer's future index is the number of fragments already written, so it must be read
        // after the possible flush. The offset likewise is the buffer's size before the tail is
        // added.
        in.fragment = static_cast<uint32_t>(fragments_.size());
        in.frag_offset = static_cast<uint32_t>(fragment_buffer_.size());
        fragment_buffer_ += buffer;
    }
    // Replaces words after the blocks are written, so the stored data and the positions of later
    // files stay as they were. The index counts the words made above: a file held wholly in a
    // fragment has none, and any index is then an error.
    for (const auto& [index, word] : e.block_words) {
        if (index >= in.words.size()) throw std::runtime_error("'" + e.path + "' has no block " + std::to_string(index));
        in.words[index] = word;
    }
}

// Uids in order of first use; a gid equal to its inode's uid is stored as
// the "same as uid" index, other gids in order of first use.
void image_builder::assign_ids() {
    if (v4()) {
        // One table for uids and gids alike, in order of first use.
        auto index_of = [&](uint32_t id) {
            auto u = std::find(uids_.begin(), uids_.end(), id);
            // Inserting may move the vector's storage, so u takes the iterator that insert
            // returns. The index is then worked out from the new begin().
            if (u == uids_.end()) u = uids_.insert(uids_.end(), id);
            return static_cast<uint32_t>(u - uids_.begin());
        };
        for (int node : tree_.order) {
            const entry* e = entry_of(node);
            inodes_[node].info.uid_index = index_of(e ? e->uid : 0);
            inodes_[node].info.guid_index = index_of(e ? e->gid : 0);
        }
        if (uids_.size() > 65535) throw std::runtime_error("more than 65535 ids");
        return;
    }
    // The marker takes the highest index value, so real gid indexes must stay below it: at most 15
    // gids in version 1 (0 to 14) and 255 in versions 2 and 3. The check after the loop keeps
    // this.
    uint32_t same = rules_.major == 1 ? 15 : 255;
    for (int node : tree_.order) {
        const entry* e = entry_of(node);
        uint32_t uid = e ? e->uid : 0, gid = e ? e->gid : 0;
        auto u = std::find(uids_.begin(), uids_.end(), uid);
        if (u == uids_.end()) u = uids_.insert(uids_.end(), uid);
        inodes_[node].info.uid_index = static_cast<uint32_t>(u - uids_.begin());
        // For a first inode with uid 1000 and gid 1000, uid_index is 0, guid_index is the marker,
        // and gids_ stays empty. Comparing the ids themselves, not their indexes, is what makes
        // the marker correct.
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
    const inode_version& v = rules_.major == 4   ? inodes_v4()
                             : rules_.major == 3 ? inodes_v3()
                             : rules_.major == 2 ? inodes_v2()
                                                 : inodes_v1();
    // The namespace is needed: unqualified, the name would find this member function, which hides
    // the free one.
    return testimg::encode_inode(v, in, order_, damage);
}

// Adds the listing of directory `node` to the directory table and fills in
// where it lies; the entries' inodes are all written already.
void image_builder::write_directory(int node, metadata_stream& dirs) {
    inode_info& in = inodes_[node].info;
    // Versions 3 and 4.0 number their entries relative to the run's header.
    const bool v3 = rules_.major >= 3;
    const uint32_t header_bytes = v4() ? 12 : v3 ? 9 : 4, entry_bytes = v4() ? 8 : v3 ? 5 : 3;
    const uint32_t run_limit = std::clamp<uint32_t>(opts_.run_entries, 1, 256);
    const bool may_index = rules_.index;

    // One directory header and the entries behind it. The listing is first cut into runs and only
    // then encoded, because each header carries its entry count and because 4.0 chooses the inode
    // type from the total length.
    struct run {
        uint32_t start_block = 0;
        uint32_t first_number = 0;
        std::vector<int> children;  // indexes into the directory's children
        bool index_point = false;
        uint32_t at = 0;  // byte offset in the listing
    };
    std::vector<run> runs;
    uint32_t length = 0, last_index = 0;
    // The entries' inode positions, by child index.
    const std::vector<int>& children = tree_.nodes[node].children;
    std::vector<std::pair<uint32_t, uint32_t>> where;
    // Each entry's position is asked for exactly once, since position_of() records every early
    // use. For a hard link or a directory link, the owner's position is taken.
    for (int child : children) where.push_back(position_of(tree_.nodes[child].owner));
    for (size_t k = 0; k < children.size(); k++) {
        const int child = children[k];
        const inode_state& target = inodes_[tree_.nodes[child].owner];
        const uint32_t target_block = where[k].first;
        uint32_t bytes = entry_bytes + static_cast<uint32_t>(tree_.nodes[child].name.size());
        // Inode numbers come from the tree and are known even for inodes not written yet; only the
        // positions can be provisional. The difference is signed, as a link may name an inode with
        // a lower number than the run's first.
        int64_t delta = runs.empty() ? 0 : int64_t(target.info.number) - runs.back().first_number;
        // Index points cut the listing into stretches of about 8192 bytes. With last_index 0,
        // length 8180 and an entry of 20 bytes, 8200 is over the limit, so a run starts at 8180
        // and becomes an index point. The first run is never one.
        bool over_index = may_index && !runs.empty() && length + bytes - last_index > 8192;
        // A run's entries share the header's inode block, and in versions 3 and 4.0 their number
        // differences must fit 16 signed bits. With first_number 40000, an entry for inode 7000
        // has delta -33000 and needs a new header.
        if (runs.empty() || runs.back().children.size() >= run_limit || target_block != runs.back().start_block ||
            (v3 && (delta < -32768 || delta > 32767)) || over_index) {
            run r;
            r.start_block = target_block;
            r.first_number = target.info.number;
            r.at = length;
            if (over_index) {
                r.index_point = true;
                last_index = length;
            }
            runs.push_back(r);
            length += header_bytes;
        }
        runs.back().children.push_back(static_cast<int>(k));
        // length must match what the encoders below put out byte for byte, since run offsets, the
        // index and the listing size are derived from it. A change to an entry or header layout
        // has to change header_bytes and entry_bytes too.
        length += bytes;
    }

    // 4.0: a directory takes its extended inode when it must (a listing too
    // long for 16 bits, xattrs) or when it is long enough to deserve an
    // index, which then has one record at each run header.
    uint64_t stored = v3 ? uint64_t(length) + 3 : length;
    const bool extended_4 = v4() && (wants_extended(node) || in.xattr != 0xFFFFFFFF || length > 8192 ||
                                     stored > 0xFFFF);
    // Together with the listing's block and offset, this is taken before anything is added for
    // this directory, as the stream then stands at the listing's first byte. An empty directory
    // has no run and no header, but still gets a position.
    inodes_[node].runs = static_cast<uint32_t>(runs.size());
    in.listing_block = dirs.block();
    in.listing_offset = dirs.offset();
    const entry* self = entry_of(node);
    for (const run& r : runs) {
        // The record is made just before the header is added, so dirs.block() is the metadata
        // block in which the header begins. The name is that of the run's first entry.
        if (r.index_point || extended_4)
            in.index.push_back({r.at, dirs.block(), tree_.nodes[children[r.children.front()]].name});
        // Header damage applies to the first run alone. An empty directory has no header, so
        // header_fields has no effect there, and a made-up directory has no entry to take damage
        // from.
        const auto& damage = self && &r == &runs.front() ? self->header_fields : none();
        uint32_t count = static_cast<uint32_t>(r.children.size());
        dirs.add(v4() ? encode_dir_header_v4(count, r.start_block, r.first_number, order_, damage)
                 : v3 ? encode_dir_header_v3(count, r.start_block, r.first_number, order_, damage)
                      : encode_dir_header_v2(count, r.start_block, order_, damage));
        for (int k : r.children) {
            const int child = children[k];
            const tree_node& c = tree_.nodes[child];
            const inode_state& target = inodes_[c.owner];
            dir_entry_info d;
            d.offset = where[k].second;
            // Entries carry the basic type, also for extended inodes.
            d.type = target.info.type > 7 ? target.info.type - 7 : target.info.type;
            d.name = c.name;
            // This fits the 16 bits of versions 3 and 4.0 because the run was cut on the same
            // difference. The position in d.offset comes from where, since an inode written later
            // has no position of its own yet.
            d.number_delta = static_cast<int32_t>(int64_t(target.info.number) - r.first_number);
            const entry* e = entry_of(child);
            const auto& fields = e ? e->dirent_fields : none();
            dirs.add(v4()  ? encode_dir_entry_v4(d, order_, fields)
                     : v3 ? encode_dir_entry_v3(d, order_, fields)
                          : encode_dir_entry_v2(d, order_, fields));
        }
    }

    in.listing_size = static_cast<uint32_t>(stored);
    // 4.0 leaves here because the limits of 19 and 27 bits below belong to the older directory
    // inodes. It made its choice of inode in extended_4, before the index records were collected.
    if (v4()) {
        if (extended_4) in.type = type_ldir;
        return;
    }
    bool extended = wants_extended(node) && rules_.major >= 2;
    // The basic inode's listing size has 19 bits, so 524288 bytes is the first length that does
    // not fit. Versions 1.0 and 2.0 have no index and report an error; the others change to the
    // long directory inode. Index points also force that inode, since they are stored in it.
    bool too_long = stored >= (1u << 19);
    if (too_long && !rules_.index)
        throw std::runtime_error("a listing too long for version " + std::to_string(rules_.major) + "." +
                                 std::to_string(rules_.minor));
    if (rules_.major >= 2 && (extended || too_long || !in.index.empty())) in.type = type_ldir;
    if (in.type == type_ldir && stored >= (1u << 27)) throw std::runtime_error("a listing too long for 27 bits");
}

void image_builder::patch_lengths(metadata_stream& s, table_kind kind) {
    for (const auto& m : spec_.dmg.metablocks) {
        if (m.table != kind) continue;
        // A block number beyond the table is an error and not ignored, so a damage statement that
        // hits nothing is noticed.
        if (m.block >= s.block_starts().size()) throw std::runtime_error("no metadata block " + std::to_string(m.block));
        std::string word;
        put_u16(word, m.word, length_order_);
        // Two bytes replace two bytes, so no block moves and the positions from block_starts()
        // stay right.
        s.stored().replace(s.block_starts()[m.block], 2, word);
    }
}

// Writes a finished table and returns its image position; records the
// positions of its blocks.
uint64_t image_builder::write_stream(metadata_stream& s, table_kind kind) {
    // The stream must be finished before the patching, so that the last block can be damaged too,
    // and before the positions are read. Nothing may be added to the stream afterwards.
    s.finish();
    patch_lengths(s, kind);
    uint64_t at = out_.size();
    // block_starts() counts from the start of the table, while the layout holds positions in the
    // image, hence the added at. The layout has no list for the lookup, id and xattr tables, so
    // those get null.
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
    // Sets the fields that versions 1 to 3 have in common. For a block of 65536 bytes or more the
    // low 16 bits are 0, and versions 2 and 3 also store the full size in block_size below.
    sb.set("magic", magic()).set("inode_count", lay_.inode_count).set("major", major).set("minor", rules_.minor)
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
        // The 32-bit positions cannot overflow here: build() has already refused an image of 4 GiB
        // or more for versions 1 and 2, and each table starts before its end.
        sb.set("bytes_used_32", lay_.bytes_used).set("uid_start_32", lay_.uid_start)
            .set("guid_start_32", lay_.guid_start).set("inode_table_start_32", lay_.inode_table_start)
            .set("directory_table_start_32", lay_.directory_table_start);
        if (major == 2)
            sb.set("block_size", block_size_).set("fragment_count", lay_.fragment_count)
                .set("fragment_table_start_32", lay_.fragment_table_start);
    }
    // Damage is applied after all regular values, so it wins over them, and before the bytes are
    // made. The write goes to offset 0, over zeros that build() put there, since the positions are
    // known only at the end.
    sb.apply(spec_.dmg.superblock);
    out_.write_at(0, sb.bytes(order_));
}

// 4.0: distinct attribute sets get the xattr indexes, in order of first use.
void image_builder::assign_xattrs() {
    for (int node : tree_.order) {
        const entry* e = entry_of(node);
        if (!e || e->xattrs.empty()) continue;
        if (!v4()) throw std::runtime_error("'" + e->path + "': xattrs need version 4.0");
        // Names and values are compared in order, so the same attributes listed in another order
        // make a second set. Nodes with equal sets share one index.
        auto same = [&](const std::vector<xattr_entry>& set) {
            if (set.size() != e->xattrs.size()) return false;
            for (size_t k = 0; k < set.size(); k++)
                if (set[k].name != e->xattrs[k].name || set[k].value != e->xattrs[k].value) return false;
            return true;
        };
        auto it = std::find_if(xattr_sets_.begin(), xattr_sets_.end(), same);
        if (it == xattr_sets_.end()) it = xattr_sets_.insert(xattr_sets_.end(), e->xattrs);
        // This must be set before the directory and inode walk, where any value other than
        // 0xFFFFFFFF makes the inode take its extended form.
        inodes_[node].info.xattr = static_cast<uint32_t>(it - xattr_sets_.begin());
    }
}

// 4.0: the options block after the superblock, stored uncompressed. lz4
// always has one (format version 1, no flags); the others only on request,
// with their defaults.
void image_builder::write_compressor_options() {
    std::string o;
    bool wanted = opts_.compressor_options;
    switch (how_.kind) {
    case compressor::lz4: put_u32(o, 1, order_); put_u32(o, 0, order_); wanted = true; break;
    case compressor::gzip: put_u32(o, how_.level, order_); put_u16(o, 15, order_); put_u16(o, 1, order_); break;
    case compressor::xz: put_u32(o, block_size_, order_); put_u32(o, how_.bcj ? 2 : 0, order_); break;
    case compressor::zstd: put_u32(o, how_.level, order_); break;
    case compressor::lzo: put_u32(o, 4, order_); put_u32(o, 8, order_); break;
    default: wanted = false; break;  // lzma (in each framing) has none
    }
    if (!wanted) return;
    std::string block;
    // Bit 15 marks the block as uncompressed and the rest is its length: the 8 bytes of the gzip
    // options give 0x8008, the 4 bytes for zstd 0x8004. Like other metadata length words it
    // follows length_order_.
    put_u16(block, static_cast<uint16_t>(0x8000 | o.size()), length_order_);
    out_.append(block + o);
    compressor_options_ = true;
}

// Writes an indexed table (its metadata blocks, then one 64-bit position
// per block) and returns the index's position.
uint64_t image_builder::write_indexed(metadata_stream& s, table_kind kind) {
    // For example, 5000 ids of 4 bytes are 20000 bytes, which fill three blocks of up to 8192 and
    // so give an index of three positions. The superblock points at the index, not at the first
    // block.
    uint64_t at = write_stream(s, kind);
    std::string index;
    for (uint64_t b : s.block_starts()) put_u64(index, at + b, order_);
    uint64_t index_at = out_.size();
    out_.append(index);
    return index_at;
}

// 4.0: the key/value area, the xattr id entries, then the header and the
// index of the entries' blocks. A value already stored is stored out of
// line: a reference to the earlier one.
void image_builder::write_xattr_tables() {
    // All bits set means that there is no xattr table. It is stored before the early return, so an
    // image without attributes has it as well.
    lay_.xattr_id_table_start = ~uint64_t(0);
    if (xattr_sets_.empty()) return;
    static const std::vector<std::pair<std::string, uint16_t>> prefixes = {
        {"user.", 0}, {"trusted.", 1}, {"security.", 2}, {"unknown.", 5}};  // the last: damage
    metadata_stream kv(table_block, opts_.uncompressed_xattrs, false, length_order_, how_);
    std::map<std::string, uint64_t> stored;  // value -> reference to its size word
    // A reference packs the block and the offset into one number: block 0x1234 and offset 0x56
    // give 0x12340056. It is relative to the key/value area, whose start goes into the table
    // header.
    auto here = [&] { return (uint64_t(kv.block()) << 16) | kv.offset(); };
    std::vector<std::string> ids;
    for (const auto& set : xattr_sets_) {
        uint64_t ref = here();
        uint32_t size = 0;
        for (const auto& x : set) {
            auto p = std::find_if(prefixes.begin(), prefixes.end(),
                                  [&](const auto& k) { return x.name.rfind(k.first, 0) == 0; });
            if (p == prefixes.end()) throw std::runtime_error("xattr '" + x.name + "' has no known prefix");
            std::string name = x.name.substr(p->first.size());
            auto earlier = stored.find(x.value);
            bool out_of_line = earlier != stored.end();
            std::string key;
            // The prefix becomes a number and only the rest of the name is stored. Adding 0x100
            // says that the value which follows is a reference.
            put_u16(key, static_cast<uint16_t>(p->second | (out_of_line ? 0x100 : 0)), order_);
            put_u16(key, static_cast<uint16_t>(name.size()), order_);
            kv.add(key + name);
            std::string value;
            if (out_of_line) {
                // A reference is stored as a value of 8 bytes, so it takes 12 bytes with its size
                // word. This is done for every repeated value, also for short ones such as "text",
                // which would take only 8 bytes inline.
                put_u32(value, 8, order_);
                put_u64(value, earlier->second, order_);
            } else {
                // here() must be read after the key and name are added and before the value is, so
                // that it points at the value's size word. Later equal values refer to this one,
                // also from other sets.
                stored[x.value] = here();
                put_u32(value, static_cast<uint32_t>(x.value.size()), order_);
                value += x.value;
            }
            kv.add(value);
            // The sum counts the bytes as stored. For user.note="text" it is a 4-byte key head, 4
            // bytes of name without the prefix, and 8 bytes of value: 16.
            size += static_cast<uint32_t>(key.size() + name.size() + value.size());
        }
        ids.push_back(encode_xattr_id_v4(ref, static_cast<uint32_t>(set.size()), size, order_));
    }
    uint64_t kv_start = write_stream(kv, table_kind::xattr);
    metadata_stream entries(table_block, opts_.uncompressed_xattrs, false, length_order_, how_);
    for (const auto& id : ids) entries.add(id);
    uint64_t at = write_stream(entries, table_kind::xattr_id);
    std::string header = encode_xattr_header_v4(kv_start, static_cast<uint32_t>(ids.size()), order_);
    for (uint64_t b : entries.block_starts()) put_u64(header, at + b, order_);
    lay_.xattr_id_table_start = out_.size();
    out_.append(header);
}

void image_builder::write_superblock_4() {
    // The cast below writes the enumerator's own value as the compressor id, so the other LZMA
    // framings must first become plain lzma.
    const compressor named = lzma_family(how_.kind) ? compressor::lzma : how_.kind;
    packed sb(superblock_structure_4());
    sb.set("magic", magic()).set("inode_count", lay_.inode_count).set("mkfs_time", opts_.mkfs_time)
        .set("block_size", block_size_).set("fragment_count", lay_.fragment_count)
        .set("compression", static_cast<uint64_t>(named)).set("block_log", block_log_).set("flags", lay_.flags)
        .set("id_count", uids_.size()).set("major", 4).set("minor", 0).set("root_inode", lay_.root_inode)
        .set("bytes_used", lay_.bytes_used).set("id_table_start", lay_.id_table_start)
        .set("xattr_id_table_start", lay_.xattr_id_table_start).set("inode_table_start", lay_.inode_table_start)
        .set("directory_table_start", lay_.directory_table_start)
        .set("fragment_table_start", lay_.fragment_table_start)
        .set("export_table_start", lay_.lookup_table_start);
    sb.apply(spec_.dmg.superblock);
    out_.write_at(0, sb.bytes(order_));
}

// The standard magic, or the setting's four bytes as the field value that
// the image's byte order writes as them.
uint64_t image_builder::magic() const {
    if (opts_.magic.empty()) return 0x73717368;
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
        // With "shsq", little endian gives 0x71736873 and big endian 0x73687371; written in their
        // own order, both put the same four bytes at the start of the image. build() has checked
        // that the setting has four bytes. The unsigned char cast keeps bytes from 0x80 up from
        // being sign-extended.
        uint32_t byte = static_cast<unsigned char>(opts_.magic[k]);
        v |= byte << (order_ == byte_order::little ? 8 * k : 24 - 8 * k);
    }
    return v;
}

void image_builder::check_compression() const {
    for (compressor kind : {how_.kind, data_how_.kind}) {
        if (v4() && kind == compressor::mixed) throw std::runtime_error("4.0 names one compressor");
        if (!v4() && kind != compressor::gzip && kind != compressor::mixed && !lzma_family(kind))
            throw std::runtime_error("versions 1 to 3 hold zlib or LZMA blocks only");
    }
    const uint8_t p = opts_.lzma_properties;
    // The byte is (pb * 5 + lp) * 9 + lc, with 225 combinations. 0x5d is 93: lc is 93 % 9 = 3, lp
    // is 10 % 5 = 0 and pb is 2, so the sum of 3 is accepted. The check applies whichever
    // compressor is chosen.
    if (p >= 225 || p % 9 + p / 9 % 5 > 4)
        throw std::runtime_error("lzma_properties " + std::to_string(p) + " is no LZMA1 lc, lp, pb with lc + lp <= 4");
}

void image_builder::build(layout* where) {
    if (v4() && opts_.check_data) throw std::runtime_error("4.0 has no check data");
    if (!opts_.magic.empty() && opts_.magic.size() != 4) throw std::runtime_error("a magic is 4 bytes");
    check_compression();
    block_size_ = opts_.block_size ? opts_.block_size : rules_.default_block;
    // x & (x - 1) is 0 only for a power of two: 4096 & 4095 is 0, while 5000 & 4999 is not. The
    // loop below relies on this to find the exact logarithm, for example 17 for 131072.
    if (block_size_ < (v4() ? 4096u : 512u) || block_size_ > rules_.max_block || (block_size_ & (block_size_ - 1)))
        throw std::runtime_error("block size " + std::to_string(block_size_) + " does not suit this version");
    while ((1u << block_log_) < block_size_) block_log_++;

    tree_ = build_tree(spec_);
    // Indexed by node, so hard links have slots that stay unused; count covers owners only and is
    // the number of inodes in the image.
    inodes_.resize(tree_.nodes.size());
    written_.assign(tree_.nodes.size(), false);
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
            // The root has no parent and gets a number one past the last inode: in an image of 5
            // inodes it is 6.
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
    assign_xattrs();

    // Data area, after the superblock (and 4.0's compressor options), then any gap.
    out_.append_zeros(v4() ? superblock_structure_4().bytes : superblock_structure().bytes);
    // This must come right after the space left for the superblock, and before any file data,
    // because the block is found by its place alone.
    if (v4()) write_compressor_options();
    out_.append_zeros(opts_.gap);
    // All data is written before the inode tables, since inodes carry the data positions and block
    // words. The flush after the loop writes the last, partly filled fragment, to which inodes may
    // already refer.
    for (int node : tree_.order)
        if (tree_.nodes[node].type == entry_type::file) write_file_data(node);
    flush_fragment();

    // Inode and directory tables, in one walk: each directory's listing
    // goes in just before its inode.
    const uint32_t contents = opts_.metadata_block_size;
    metadata_stream inode_table(contents, opts_.uncompressed_inodes, opts_.check_data, length_order_, how_);
    metadata_stream dir_table(contents, opts_.uncompressed_inodes, opts_.check_data, length_order_, how_);
    for (int node : tree_.order) {
        inode_info& in = inodes_[node].info;
        // The listing comes first because the inode stores its position, size and index, and
        // because write_directory() may change the type to type_ldir. The tests below must
        // therefore run on the type it leaves.
        if (in.type == type_dir) write_directory(node, dir_table);
        if (v4() && in.type >= type_symlink && in.type <= type_socket &&
            (in.xattr != 0xFFFFFFFF || wants_extended(node)))
            in.type += 7;  // the extended symbolic link, device, fifo or socket
        if (in.type == type_file) {
            bool large = rules_.major == 3 && (in.nlink > 1 || in.file_size >> 32 || wants_extended(node));
            // 4.0: only the extended file has nlink, sparse and xattr, and 64-bit positions.
            if (v4())
                large = in.nlink > 1 || in.sparse > 0 || in.file_size >> 32 || in.start_block >> 32 ||
                        in.xattr != 0xFFFFFFFF || wants_extended(node);
            if (large) in.type = type_lfile;
            if (rules_.major < 3 && (in.file_size >> 32 || in.start_block >> 32))
                throw std::runtime_error("file too big for version " + std::to_string(rules_.major));
        }
        // Read before the inode is added, when the stream stands at its first byte. From here on
        // position_of() returns this place, so the type has to be final by now.
        inodes_[node].block = inode_table.block();
        inodes_[node].offset = inode_table.offset();
        written_[node] = true;
        const entry* e = entry_of(node);
        inode_table.add(encode_inode(in, e ? e->inode_fields : none()));
    }
    // nodes[0] is the root, which is written last in the walk. Its reference packs block and
    // offset in the same way as the entries of the lookup table.
    lay_.root_inode = (uint64_t(inodes_[0].block) << 16) | inodes_[0].offset;
    lay_.inode_table_start = write_stream(inode_table, table_kind::inode);
    lay_.directory_table_start = write_stream(dir_table, table_kind::directory);

    // Fragment table: entries in 8192-byte metadata blocks, then the index.
    lay_.fragment_count = static_cast<uint32_t>(fragments_.size());
    if (rules_.major >= 2) {
        metadata_stream frags(table_block, opts_.uncompressed_fragments, opts_.check_data, length_order_, how_);
        for (size_t i = 0; i < fragments_.size(); i++) {
            std::vector<field_value> damage;
            for (const auto& f : spec_.dmg.fragments)
                if (f.index == i) damage.push_back({f.field, f.value});
            frags.add(rules_.major >= 3 ? encode_fragment_entry_v3(fragments_[i].first, fragments_[i].second, order_, damage)
                                        : encode_fragment_entry_v2(fragments_[i].first, fragments_[i].second, order_, damage));
        }
        // Damage for a fragment that does not exist would otherwise pass unnoticed, as the loop
        // above compares existing indexes only. Without any fragments, every such statement is an
        // error.
        for (const auto& f : spec_.dmg.fragments)
            if (f.index >= fragments_.size()) throw std::runtime_error("no fragment " + std::to_string(f.index));
        uint64_t at = write_stream(frags, table_kind::fragment);
        std::string index;
        for (uint64_t b : frags.block_starts())
            rules_.major >= 3 ? put_u64(index, at + b, order_) : put_u32(index, static_cast<uint32_t>(at + b), order_);
        lay_.fragment_table_start = out_.size();
        out_.append(index);
    }

    // Lookup table (exportable version 3): inode reference by inode number.
    if (v4() && !opts_.fragments) lay_.fragment_table_start = ~uint64_t(0);
    lay_.lookup_table_start = rules_.major >= 3 ? ~uint64_t(0) : 0;
    if (rules_.major >= 3 && opts_.exportable) {
        metadata_stream lookup(table_block, opts_.uncompressed_inodes, opts_.check_data, length_order_, how_);
        // The references follow the writing order, so the table serves for lookup by number only
        // as long as build_tree numbers the owners in this same order.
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

    if (v4()) {
        // The id table, indexed like the others; then the xattr tables.
        metadata_stream ids(table_block, opts_.uncompressed_inodes, false, length_order_, how_);
        for (uint32_t u : uids_) {
            std::string id;
            put_u32(id, u, order_);
            ids.add(id);
        }
        lay_.id_table_start = lay_.uid_start = write_indexed(ids, table_kind::id);
        write_xattr_tables();
    } else {
    // Id tables.
    lay_.uid_start = out_.size();
    std::string ids;
    for (uint32_t u : uids_) put_u32(ids, u, order_);
    // Has to stand between the two loops: at this point ids holds the uids alone, so with 3 uids
    // the gids start 12 bytes after uid_start.
    lay_.guid_start = lay_.uid_start + ids.size();
    for (uint32_t g : gids_) put_u32(ids, g, order_);
    out_.append(ids);
    // Version 1 writes no fragment table, so the layout gives it the place where the ids begin,
    // directly after the directory table. The version 1 superblock does not store it.
    if (rules_.major == 1) lay_.fragment_table_start = lay_.uid_start;
    }

    // Taken before the padding, which is therefore not counted in bytes_used.
    lay_.bytes_used = out_.size();
    if (rules_.major < 3 && lay_.bytes_used >> 32)
        throw std::runtime_error("image too big for version " + std::to_string(rules_.major));
    lay_.inode_count = count;
    lay_.block_size = block_size_;
    lay_.block_log = block_log_;
    lay_.flags = static_cast<uint16_t>((opts_.uncompressed_inodes ? 0x01 : 0) | (opts_.uncompressed_data ? 0x02 : 0) |
                                      (opts_.check_data ? 0x04 : 0) | (opts_.uncompressed_fragments ? 0x08 : 0) |
                                      (rules_.major >= 2 && !opts_.fragments ? 0x10 : 0) |
                                      (opts_.always_use_fragments ? 0x20 : 0) | (opts_.duplicates_removed ? 0x40 : 0) |
                                      (opts_.exportable ? 0x80 : 0));
    if (v4())
        lay_.flags |= (opts_.uncompressed_xattrs ? 0x100 : 0) | (xattr_sets_.empty() ? 0x200 : 0) |
                      (compressor_options_ ? 0x400 : 0) | (opts_.uncompressed_inodes ? 0x800 : 0);
    lay_.uids = uids_;
    lay_.gids = gids_;
    lay_.fragment_entries = fragments_;
    if (v4())
        write_superblock_4();
    else
        write_superblock();

    // Padding and damage.
    if (opts_.pad_to > 1 && out_.size() % opts_.pad_to) out_.append_zeros(opts_.pad_to - out_.size() % opts_.pad_to);
    // Damage comes after the superblock and the padding, so patches and flips can reach both.
    // Flips act on bytes already patched, and truncation is last because it may cut away what the
    // others changed.
    for (const auto& p : spec_.dmg.patches) out_.write_at(p.offset, p.bytes);
    for (const auto& f : spec_.dmg.flips) out_.xor_at(f.offset, f.mask);
    if (spec_.dmg.truncate_to) out_.truncate(*spec_.dmg.truncate_to);

    if (where) {
        // A hard link's entry gets its own path but the inode, data and block words of its owner.
        // Words replaced by block damage show up here, while inode, header and superblock field
        // damage does not, as it is applied during encoding.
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

// Slashes at both ends are ignored, so "etc/motd", "/etc/motd" and "/etc/motd/" find the same
// entry, and "/" matches "". The first match is returned, or null; the pointer is good only while
// entries is unchanged.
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

namespace {

// A listing that names a directory inode written after it (a directory link
// to an ancestor or to a later directory) needs that inode's position before
// it is known: the image is built again with the positions the last build
// found until they no longer move. Every other image is built once.
image_builder::positions settle(const image_spec& spec) {
    image_builder::positions known;
    bool links = std::any_of(spec.entries.begin(), spec.entries.end(),
                             [](const entry& e) { return e.directory_link; });
    // Without directory links the loop is not entered and the empty result makes position_of() use
    // 0/0, which is then not needed. With links, each pass builds the whole image in memory.
    // Positions can shift between passes because other position values may compress to other
    // lengths.
    for (int pass = 0; links; pass++) {
        if (pass == 8) throw std::runtime_error("directory link positions do not settle");
        std::string bytes;
        image_output out(&bytes);
        image_builder b(spec, out, known);
        b.build(nullptr);
        if (b.settled()) break;
        // The builder holds a reference to known, so it is replaced only after settled() and
        // found() have been called. When a pass settles, known stays as that pass used it, and the
        // final build repeats its result.
        known = b.found();
    }
    return known;
}

}  // namespace

std::string make_image(const image_spec& spec, layout* where) {
    image_builder::positions known = settle(spec);
    std::string bytes;
    image_output out(&bytes);
    image_builder(spec, out, known).build(where);
    return bytes;
}

void write_image(const image_spec& spec, const std::string& path, layout* where) {
    // The positions are settled before the output is opened, so a description that fails in a
    // trial build leaves the output path alone.
    image_builder::positions known = settle(spec);
    image_output out(path);
    image_builder(spec, out, known).build(where);
    // Reached only when the whole build succeeded; an exception from build() passes it by.
    out.finish();
}

}  // namespace testimg
