#include "depackfs/block_cache.h"

#include <algorithm>
#include <new>

#include "depack/format/blocks.h"
#include "depack/format/image.h"
#include "depack/format/image_file.h"
#include "depack/report/report.h"

namespace depackfs {

namespace {

// What a failed block costs in the cache: its entry alone.
constexpr uint64_t FAILED_COST = 64;

std::shared_ptr<cached_block> failed_block()
{
    auto b = std::make_shared<cached_block>();
    b->failed = true;
    return b;
}

}  // namespace

block_cache::block_cache(const depack::image& img, uint64_t budget) : img_(img), room_(img.sBlk.block_size)
{
    figures_.budget = budget;
}

std::shared_ptr<const cached_block> block_cache::load(const block_key& key, int expected) const
{
    try {
        const uint32_t length = depack::data_block_length(key.word);
        if (length > room_) {
            depack::report_error("depackfs: block at %llu is %u bytes long, more than the block size %llu\n",
                                 static_cast<unsigned long long>(key.position), length,
                                 static_cast<unsigned long long>(room_));
            return failed_block();
        }
        std::vector<unsigned char> stored(length);
        if (length > 0 && !depack::read_bytes(img_, key.position, static_cast<int>(length), stored.data()))
            return failed_block();
        auto b = std::make_shared<cached_block>();
        if (!depack::data_block_compressed(key.word)) {
            b->bytes = std::move(stored);
            return b;
        }
        b->bytes.resize(static_cast<size_t>(room_));
        int produced = depack::inflate_block(img_, stored.data(), static_cast<int>(length), b->bytes.data(),
                                             static_cast<int>(room_), expected);
        if (produced < 0) return failed_block();
        b->bytes.resize(static_cast<size_t>(produced));
        b->bytes.shrink_to_fit();
        return b;
    } catch (const std::bad_alloc&) {
        depack::report_error("depackfs: out of memory reading the block at %llu\n",
                             static_cast<unsigned long long>(key.position));
        return failed_block();
    }
}

std::shared_ptr<const cached_block> block_cache::get(const block_key& key, int expected)
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        auto e = entries_.find(key);
        if (e == entries_.end()) break;
        if (e->second.block != nullptr) {
            figures_.hits++;
            lru_.splice(lru_.begin(), lru_, e->second.lru);
            return e->second.block;
        }
        loaded_.wait(hold);  // someone is loading it
    }
    figures_.misses++;
    entries_.emplace(key, entry{nullptr, {}, room_});
    loading_++;
    bytes_ += room_;
    evict();
    figures_.peak = std::max(figures_.peak, bytes_);
    hold.unlock();
    std::shared_ptr<const cached_block> b = load(key, expected);
    publish(key, b);
    return b;
}

bool block_cache::claim(const block_key& key)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (entries_.count(key) != 0) return false;
    // Blocks loaded ahead of their readers take at most a quarter of the
    // budget at a time, so that they never crowd out what is being read.
    if ((loading_ + 1) * room_ > figures_.budget / 4) return false;
    entries_.emplace(key, entry{nullptr, {}, room_});
    loading_++;
    bytes_ += room_;
    evict();
    figures_.peak = std::max(figures_.peak, bytes_);
    return true;
}

void block_cache::fill(const block_key& key, int expected)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        figures_.misses++;
    }
    publish(key, load(key, expected));
}

void block_cache::cancel(const block_key& key)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto e = entries_.find(key);
    if (e != entries_.end() && e->second.block == nullptr) {
        bytes_ -= e->second.cost;
        loading_--;
        entries_.erase(e);
    }
    loaded_.notify_all();
}

void block_cache::publish(const block_key& key, std::shared_ptr<const cached_block> block)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto e = entries_.find(key);
    if (e != entries_.end()) {
        loading_--;
        bytes_ -= e->second.cost;
        e->second.cost = block->failed ? FAILED_COST : block->bytes.capacity() + FAILED_COST;
        bytes_ += e->second.cost;
        e->second.block = std::move(block);
        lru_.push_front(key);
        e->second.lru = lru_.begin();
        evict();
        figures_.peak = std::max(figures_.peak, bytes_);
    }
    loaded_.notify_all();
}

void block_cache::evict()
{
    while (bytes_ > figures_.budget && !lru_.empty()) {
        auto e = entries_.find(lru_.back());
        lru_.pop_back();
        bytes_ -= e->second.cost;
        entries_.erase(e);
    }
}

cache_figures block_cache::figures() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return figures_;
}

}  // namespace depackfs
