// The document value of the JSON tools.

#include "json_tools/value.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "json_tools/number.h"

namespace corvane::json_tools {
namespace detail {
namespace {

// Chunks this large come straight from mmap, asked to be backed by huge pages: a parsed 50 MiB
// document touches some 150 MB, and faulting that in 4 KiB pages costs more than building it.
constexpr std::size_t kMappedChunk = std::size_t{8} << 20;
// Limits only the doubling of chunk sizes; a single request above it still gets a chunk large
// enough.
constexpr std::size_t kMaxGrowth = std::size_t{64} << 20;

// `align` must be a power of two: align_up(13, 16) is 28 with its low four bits cleared, 16.
std::size_t align_up(std::size_t n, std::size_t align) {
  return (n + align - 1) & ~(align - 1);
}

}  // namespace

// The header sits at the start of its own allocation and the usable bytes follow it.
struct Arena::Chunk {
  Chunk* next;
  std::size_t bytes;  // the whole allocation, this header included
  bool mapped;
};

namespace {

// One mapped chunk kept after its tree is freed, pages and all, so that the next large document
// (the same paste formatted again, a query after a format) does not fault its memory in afresh.
constexpr std::size_t kMaxKept = std::size_t{64} << 20;
// Shared by all threads and touched only through exchange, so a chunk taken out belongs to one
// thread alone.
std::atomic<Arena::Chunk*> kept_chunk{nullptr};

// The chunk returned may be larger than asked for, by rounding or reuse, so callers must go by its
// `bytes` field.
Arena::Chunk* new_chunk(std::size_t bytes) {
  void* p = nullptr;
  bool mapped = false;
  if (bytes >= kMappedChunk) {
    bytes = align_up(bytes, std::size_t{2} << 20);
    if (Arena::Chunk* kept = kept_chunk.exchange(nullptr)) {
      // Accepts a kept chunk up to twice the request, so a small tree does not hold a far larger
      // mapping. A request of 10 MiB takes one of 10 to 20 MiB; one outside that range is
      // unmapped.
      if (kept->bytes >= bytes && kept->bytes <= bytes * 2)
        return new (kept) Arena::Chunk{nullptr, kept->bytes, true};
      munmap(kept, kept->bytes);
    }
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Only a hint: if the kernel declines, the mapping works with ordinary pages, so the result is
    // not checked.
    madvise(p, bytes, MADV_HUGEPAGE);
    mapped = true;
  } else {
    p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
  }
  return new (p) Arena::Chunk{nullptr, bytes, mapped};
}

void free_chunk(Arena::Chunk* chunk) noexcept {
  if (chunk->mapped) {
    // The newest chunk takes the slot and the one it displaces, or null, comes back to be unmapped
    // below. A chunk above kMaxKept skips the slot and is unmapped itself.
    if (chunk->bytes <= kMaxKept) chunk = kept_chunk.exchange(chunk);
    if (chunk != nullptr) munmap(chunk, chunk->bytes);
  } else {
    std::free(chunk);
  }
}

}  // namespace

// The first block is the memory right behind the Arena object, so the caller must have allocated
// first_capacity bytes beyond sizeof(Arena). With 0 the block is empty and the first allocation of
// any size goes to grow.
Arena::Arena(std::size_t first_capacity)
    : cur_(reinterpret_cast<char*>(this + 1)),
      end_(cur_ + first_capacity),
      next_capacity_(std::max<std::size_t>(first_capacity * 2, 4096)) {}

Arena* Arena::create(std::size_t first_capacity) {
  first_capacity = align_up(first_capacity, alignof(std::max_align_t));
  // A small arena shares one malloc with its first block. A large one gets its block from grow
  // instead, so that it is mapped and can reuse the kept chunk.
  const bool separate = first_capacity >= kMappedChunk;
  void* p = std::malloc(sizeof(Arena) + (separate ? 0 : first_capacity));
  if (p == nullptr) throw std::bad_alloc();
  auto* arena = new (p) Arena(separate ? 0 : first_capacity);
  if (separate) {
    try {
      arena->grow(first_capacity);
    } catch (...) {
      destroy(arena);
      throw;
    }
  }
  return arena;
}

// Frees the memory as a whole, without running destructors for the values inside.
void Arena::destroy(Arena* arena) noexcept {
  for (Chunk* c = arena->chunks_; c != nullptr;) {
    // Read before free_chunk, since the header lies in the memory being freed.
    Chunk* next = c->next;
    free_chunk(c);
    c = next;
  }
  // The Arena was placed into malloc memory, so it is destroyed by hand and freed, not deleted.
  arena->~Arena();
  std::free(arena);
}

void Arena::grow(std::size_t at_least) {
  // Adds room for the header and for alignment to what the caller needs. What is left of the
  // previous block stays unused until the arena is destroyed.
  const std::size_t bytes = std::max(next_capacity_, at_least + sizeof(Chunk) + alignof(std::max_align_t));
  Chunk* chunk = new_chunk(bytes);
  chunk->next = chunks_;
  chunks_ = chunk;
  cur_ = reinterpret_cast<char*>(chunk + 1);
  end_ = reinterpret_cast<char*>(chunk) + chunk->bytes;
  next_capacity_ = std::min(next_capacity_ * 2, kMaxGrowth);
}

// Moves a pointer forward through the current block; single allocations are never given back.
// `align` must be a power of two: from address 0x1003 with align 8 the result is 0x1008.
void* Arena::allocate(std::size_t bytes, std::size_t align) {
  auto at = reinterpret_cast<std::uintptr_t>(cur_);
  at = (at + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
  if (at + bytes > reinterpret_cast<std::uintptr_t>(end_)) {
    // The extra `align` bytes cover the worst padding, so the second attempt fits without another
    // check.
    grow(bytes + align);
    at = reinterpret_cast<std::uintptr_t>(cur_);
    at = (at + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
  }
  cur_ = reinterpret_cast<char*>(at + bytes);
  return reinterpret_cast<void*>(at);
}

char* Arena::copy(std::string_view text) {
  // Empty text takes no space; callers pair the null pointer with length 0, which is a valid empty
  // string_view.
  if (text.empty()) return nullptr;
  char* out = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(out, text.data(), text.size());
  return out;
}

namespace {

// Bytes a copy of `v` takes below its node, padding included.
std::size_t footprint(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Integer:
    case ValueKind::Number:
    case ValueKind::String:
      return v.text().size();
    case ValueKind::Array: {
      // The added alignof covers the padding before the element block. Texts are copied with
      // alignment 1 and need none.
      std::size_t n = sizeof(Value) * v.items().size() + alignof(Value);
      for (const Value& item : v.items()) n += footprint(item);
      return n;
    }
    case ValueKind::Object: {
      std::size_t n = sizeof(Member) * v.members().size() + alignof(Member);
      for (const Member& m : v.members()) n += m.key.size() + footprint(m.value);
      return n;
    }
    default:
      return 0;
  }
}

Value copy_array(std::span<const Value> items, Arena& arena) {
  auto* out = static_cast<Value*>(arena.allocate(sizeof(Value) * items.size(), alignof(Value)));
  // Each node is built directly in its slot from the returned temporary. Going through the move
  // constructor would give a node without an arena a separate copy of its content.
  for (std::size_t i = 0; i < items.size(); ++i)
    new (out + i) Value(ValueBuilder::copy_into(items[i], arena));
  return ValueBuilder::array(out, items.size());
}

Value copy_object(std::span<const Member> members, Arena& arena) {
  auto* out = static_cast<Member*>(arena.allocate(sizeof(Member) * members.size(), alignof(Member)));
  for (std::size_t i = 0; i < members.size(); ++i) {
    const char* key = arena.copy(members[i].key);
    new (out + i) Member{std::string_view(key, members[i].key.size()),
                         ValueBuilder::copy_into(members[i].value, arena)};
  }
  return ValueBuilder::object(out, members.size());
}

}  // namespace

// Copies everything below `from` into `arena`. The node returned only points there; `owned` makes
// the root the owner through adopt.
Value ValueBuilder::copy_into(const Value& from, Arena& arena) {
  switch (from.kind()) {
    case ValueKind::Null:
      return Value();
    case ValueKind::Boolean:
      return boolean(from.as_bool());
    case ValueKind::Integer:
    case ValueKind::Number:
    case ValueKind::String:
      return scalar(from.kind(), arena.copy(from.text()), from.text().size());
    case ValueKind::Array:
      return copy_array(from.items(), arena);
    case ValueKind::Object:
      return copy_object(from.members(), arena);
  }
  return Value();
}

}  // namespace detail

namespace {

using detail::Arena;
using detail::ValueBuilder;

// Null and booleans are complete in the node itself; the other kinds point to text or children in
// an arena.
bool has_storage(ValueKind kind) {
  return kind != ValueKind::Null && kind != ValueKind::Boolean;
}

// Creates an arena, lets `fill` build a node in it and makes that node its owner. If `fill`
// throws, nobody owns the arena yet, so it is destroyed here.
template <typename Fill>
Value owned(std::size_t capacity, Fill fill) {
  Arena* arena = Arena::create(capacity);
  try {
    return ValueBuilder::adopt(fill(*arena), arena);
  } catch (...) {
    Arena::destroy(arena);
    throw;
  }
}

Value deep_copy(const Value& v) {
  if (v.kind() == ValueKind::Boolean) return Value::boolean(v.as_bool());
  if (!has_storage(v.kind())) return Value();
  // Measuring first lets the whole copy fit into the arena's first block.
  return owned(detail::footprint(v), [&](Arena& arena) { return ValueBuilder::copy_into(v, arena); });
}

}  // namespace

Value::Value(const Value& other) : Value(deep_copy(other)) {}

// Takes over the arena of a root, or copies the fields of a node that needs none. Moving a node
// nested in a tree therefore costs a full copy of its subtree.
Value::Value(Value&& other) noexcept {
  if (other.arena_ != nullptr || !has_storage(other.kind_)) {
    data_ = other.data_;
    size_ = other.size_;
    kind_ = other.kind_;
    flag_ = other.flag_;
    arena_ = std::exchange(other.arena_, nullptr);
  } else {
    *this = deep_copy(other);  // a view into another tree cannot be taken over
  }
}

Value& Value::operator=(const Value& other) {
  // The copy is complete before the old tree is released, so assigning a value from within this
  // same tree works.
  if (this != &other) *this = deep_copy(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // The copy owns its arena, so the nested assignment takes the path below and does not recurse
  // again.
  if (other.arena_ == nullptr && has_storage(other.kind_)) return *this = deep_copy(other);
  release();
  data_ = other.data_;
  size_ = other.size_;
  kind_ = other.kind_;
  flag_ = other.flag_;
  arena_ = std::exchange(other.arena_, nullptr);
  return *this;
}

Value::~Value() {
  release();
}

void Value::release() noexcept {
  // Nodes inside a tree have no arena and release nothing; only the root frees the memory.
  if (arena_ != nullptr) Arena::destroy(std::exchange(arena_, nullptr));
}

Value Value::boolean(bool value) {
  return ValueBuilder::boolean(value);
}

// The spelling decides the kind, not the value: 100 is an Integer, 1e2 and 100.0 are Numbers. The
// literal is kept as written and not checked here.
Value Value::number(std::string_view literal) {
  const bool integer = literal.find_first_of(".eE") == std::string_view::npos;
  return owned(literal.size(), [&](Arena& arena) {
    return ValueBuilder::scalar(integer ? ValueKind::Integer : ValueKind::Number, arena.copy(literal),
                                literal.size());
  });
}

Value Value::string(std::string_view text) {
  return owned(text.size(), [&](Arena& arena) {
    return ValueBuilder::scalar(ValueKind::String, arena.copy(text), text.size());
  });
}

// The items are copied, whichever arenas they live in, into one new arena sized for them in
// advance.
Value Value::array(const std::vector<Value>& items) {
  std::size_t capacity = sizeof(Value) * items.size() + alignof(Value);
  for (const Value& item : items) capacity += detail::footprint(item);
  return owned(capacity, [&](Arena& arena) { return detail::copy_array(items, arena); });
}

Value Value::object(const std::vector<Member>& members) {
  std::size_t capacity = sizeof(Member) * members.size() + alignof(Member);
  for (const Member& m : members) capacity += m.key.size() + detail::footprint(m.value);
  return owned(capacity, [&](Arena& arena) { return detail::copy_object(members, arena); });
}

// A linear scan that returns the first member with that key. The pointer leads into this tree and
// is valid only as long as it lives.
const Value* Value::find(std::string_view key) const {
  if (kind_ != ValueKind::Object) return nullptr;
  for (const Member& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool equal(const Value& a, const Value& b) {
  // Comes before the kind check so that an Integer and a Number can be equal: 10 and 1e1 are.
  if (a.is_number() && b.is_number()) return compare_numbers(a.text(), b.text()) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null:
      return true;
    case ValueKind::Boolean:
      return a.as_bool() == b.as_bool();
    case ValueKind::String:
      return a.text() == b.text();
    case ValueKind::Array:
      return std::ranges::equal(a.items(), b.items(),
                                [](const Value& x, const Value& y) { return equal(x, y); });
    case ValueKind::Object: {
      // Members are matched by key, so their order does not matter, while arrays above are
      // compared position by position.
      if (a.members().size() != b.members().size()) return false;
      for (const Member& m : a.members()) {
        const Value* other = b.find(m.key);
        if (other == nullptr || !equal(m.value, *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace corvane::json_tools
