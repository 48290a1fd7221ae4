#include "depack/extract/pipeline/pipeline.h"

#include <algorithm>
#include <memory>
#include <new>

#include "depack/format/blocks.h"
#include "depack/format/image.h"
#include "depack/report/report.h"

namespace depack {

// Released blocks each cache keeps answering hits before it reuses them.
static constexpr int CACHE_RESERVE_BYTES = 8 << 20;

static int block_bytes(const image& img)
{
    return static_cast<int>(img.sBlk.block_size);
}

void* reader(void* arg)
{
    pipeline& p = *static_cast<pipeline*>(arg);
    for (;;) {
        cache_block* entry = static_cast<cache_block*>(queue_get(p.to_reader.get()));
        if (entry == nullptr)
            return nullptr;
        // start and size_word were set by cache_get before it queued the
        // entry and stay put while the entry is pending.
        uint32_t length = data_block_length(entry->size_word);
        int room = entry->owner->block_bytes;

        if (length > static_cast<uint32_t>(room)) {
            report_error("reader: block at %lld is %u bytes long, more than the block size %d\n",
                         static_cast<long long>(entry->start), length, room);
            cache_block_ready(entry, 1);
            continue;
        }
        if (!data_block_compressed(entry->size_word) && entry->owner->stored_in_image &&
            image_holds(p.source, static_cast<uint64_t>(entry->start), length)) {
            // Left in the image: the writers copy it from there. A block
            // the image does not hold whole is read below, which reports it.
            cache_block_leave_in_image(entry);
            continue;
        }
        if (!cache_block_need_buffer(entry)) {
            record_failure(p.failure, fatal::aborting("reader: out of memory allocating a block buffer\n"));
            cache_block_ready(entry, 1);
            continue;
        }
        if (!read_bytes(p.source, static_cast<uint64_t>(entry->start), static_cast<int>(length),
                        entry->buffer.get())) {
            cache_block_ready(entry, 1);
        } else if (!data_block_compressed(entry->size_word)) {
            cache_block_ready(entry, 0);
        } else {
            queue_put(p.to_deflate.get(), entry);
        }
    }
}

void* deflator(void* arg)
{
    pipeline& p = *static_cast<pipeline*>(arg);
    int room = block_bytes(p.source);
    // The inflated block goes into this spare buffer, which is then handed
    // to the entry in exchange for the entry's buffer of stored bytes: no
    // copy. The entry is this thread's alone while it is pending.
    std::unique_ptr<char[]> spare(new (std::nothrow) char[static_cast<size_t>(room)]);
    if (spare == nullptr)
        record_failure(p.failure, fatal::aborting("deflator: out of memory allocating its buffer\n"));

    for (;;) {
        cache_block* entry = static_cast<cache_block*>(queue_get(p.to_deflate.get()));
        if (entry == nullptr)
            return nullptr;
        if (spare == nullptr) {  // the run is failing: nothing is inflated any more
            cache_block_ready(entry, 1);
            continue;
        }
        int length = static_cast<int>(data_block_length(entry->size_word));
        int produced = inflate_block(p.source, reinterpret_cast<const unsigned char*>(entry->buffer.get()),
                                     length, reinterpret_cast<unsigned char*>(spare.get()), room,
                                     entry->expected);
        if (produced >= 0) {
            entry->buffer.swap(spare);
            cache_block_ready(entry, 0);
            continue;
        }
        cache_block_ready(entry, 1);
    }
}

fatal start_pipeline(pipeline& p, int fragment_blocks, int data_blocks, int processors)
{
    try {
        p.deflator_threads.reserve(static_cast<size_t>(processors));
    } catch (const std::bad_alloc&) {
        return fatal::aborting("Out of memory allocating thread descriptors\n");
    }
    p.to_reader.reset(queue_init(fragment_blocks + data_blocks));
    p.to_deflate.reset(queue_init(fragment_blocks + data_blocks));
    // Each cache keeps a few megabytes of released blocks for hits (a
    // fragment block serves many small files) and otherwise reuses them.
    int bytes = block_bytes(p.source);
    int reserve = std::max(1, CACHE_RESERVE_BYTES / bytes);
    if (p.to_reader != nullptr) {
        p.fragment_cache.reset(cache_init(p.to_reader.get(), bytes, fragment_blocks, std::min(reserve, fragment_blocks)));
        p.data_cache.reset(cache_init(p.to_reader.get(), bytes, data_blocks, std::min(reserve, data_blocks)));
    }
    if (p.to_reader == nullptr || p.to_deflate == nullptr || p.fragment_cache == nullptr || p.data_cache == nullptr)
        return fatal::aborting("initialise_threads: out of memory allocating the queues and caches\n");
    p.fragment_cache->stored_in_image = 1;
    p.data_cache->stored_in_image = 1;

    if (pthread_create(&p.reader_thread, nullptr, reader, &p) != 0)
        return fatal::aborting("Failed to create thread\n");
    p.reader_started = true;
    for (int i = 0; i < processors; i++) {
        pthread_t handle;
        if (pthread_create(&handle, nullptr, deflator, &p) != 0)
            return fatal::aborting("Failed to create thread\n");
        p.deflator_threads.push_back(handle);  // reserved above: cannot throw
    }
    p.processors = processors;
    return {};
}

pipeline::~pipeline()
{
    // Every entry queued before the end marker is read (and inflated) first,
    // so no holder is left waiting for one.
    if (reader_started) {
        queue_put(to_reader.get(), nullptr);
        pthread_join(reader_thread, nullptr);
    }
    for (size_t i = 0; i < deflator_threads.size(); i++)
        queue_put(to_deflate.get(), nullptr);
    for (pthread_t handle : deflator_threads)
        pthread_join(handle, nullptr);
}

}  // namespace depack
