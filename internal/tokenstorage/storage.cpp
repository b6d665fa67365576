/*
 * Implements a map of sealed, expiring strings and the store that works on it. A write encrypts
 * the value first, then takes the map's exclusive lock to place it with an expiry and a fresh
 * version; a read copies the item out under a shared lock and decrypts the copy afterwards. The
 * map has its own lock and is held by shared pointer, so it can pass from one store to the next,
 * which needs the same secret to read it. An optional thread removes expired items, and Close
 * stops that thread before the store's members go away.
 */
#include "internal/tokenstorage/storage.h"

#include "internal/tokenstorage/file.h"

#include <algorithm>

namespace lantora::tokenstorage {

// Built on the first call, so it is usable even while static objects of other files are being
// initialised.
const Error& ErrNotExist() {
  static const Error e = Error::New("value does not exist");
  return e;
}

const Error& ErrNilDataMap() {
  static const Error e = Error::New("data map cannot be nil");
  return e;
}

const Error& ErrChanged() {
  static const Error e = Error::New("value was changed or deleted");
  return e;
}

size_t DataMap::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

// Checks presence only: an expired item still counts, here and in Size, until an access or a
// collection pass removes it.
bool DataMap::Contains(std::string_view key) const {
  std::shared_lock lock(mu_);
  return items_.find(key) != items_.end();
}

namespace {
// Expired exactly when the expiry instant lies strictly before the check.
bool expired(const item& it, Clock::time_point now) { return it.Expires < now; }
}  // namespace

bool IsClientIDKey(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<DataMap::Saved> DataMap::Save(Clock::time_point now, std::chrono::system_clock::time_point wallNow) const {
  std::vector<Saved> out;
  std::shared_lock lock(mu_);
  out.reserve(items_.size());
  for (const auto& [key, it] : items_) {
    if (expired(it, now)) continue;
    // A steady-clock instant means nothing in another process, so the time left is moved onto the
    // wall clock: 5 minutes left at 12:00 is saved as 12:05, and a Restore at 12:02 gives the item
    // 3 minutes.
    out.push_back(
        {key, wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(it.Expires - now), it.Data});
  }
  return out;
}

size_t DataMap::Restore(std::vector<Saved> items, Clock::time_point now,
                        std::chrono::system_clock::time_point wallNow) {
  size_t added = 0;
  std::unique_lock lock(mu_);
  for (Saved& s : items) {
    item it{now + std::chrono::duration_cast<Duration>(s.Expires - wallNow), std::move(s.Data), 0};
    // An item already present wins, and so does the first of two saved items with the same key.
    // Versions are drawn only past this check, so skipped items use none.
    if (expired(it, now) || items_.find(s.Key) != items_.end()) continue;
    it.Version = ++lastVersion_;
    items_.emplace(std::move(s.Key), std::move(it));
    ++added;
  }
  return added;
}

Result<std::unique_ptr<InMemory>> NewInMemoryWithGC(std::string_view secret, Duration expires, Duration gcInterval,
                                                    NowFunc now) {
  auto cipher = crypto::Cipher::New(secret);
  if (!cipher) return Fail("create token cipher: {}", cipher.error());
  if (!now) now = [] { return Clock::now(); };
  // The constructor is private and this function is a friend, which make_unique is not.
  std::unique_ptr<InMemory> store(new InMemory(std::move(*cipher), expires, gcInterval, std::move(now)));
  if (gcInterval > Duration::zero()) store->startGC();
  return store;
}

Result<std::unique_ptr<InMemory>> NewInMemory(std::string_view secret, Duration expires) {
  return NewInMemoryWithGC(secret, expires, kDefaultGCInterval);
}

InMemory::InMemory(std::shared_ptr<crypto::Cipher> cipher, Duration expires, Duration gcInterval, NowFunc now)
    : data_(std::make_shared<DataMap>()),
      cipher_(std::move(cipher)),
      gcStop_(WithCancel(Context::Background())),
      expires_(expires),
      gcInterval_(gcInterval),
      now_(std::move(now)) {}

InMemory::~InMemory() { (void)Close(); }

Status InMemory::SetStorage(std::shared_ptr<DataMap> data) {
  if (!data) return Fail(ErrNilDataMap());
  std::unique_lock lock(mu_);
  data_ = std::move(data);
  return {};
}

std::shared_ptr<DataMap> InMemory::Data() const {
  std::shared_lock lock(mu_);
  return data_;
}

Result<std::string> InMemory::open(const crypto::Bytes& sealed) const {
  auto plain = cipher_->DecryptBytes(sealed);
  if (!plain) return Fail("decrypt error: {}", plain.error());
  std::string value(plain->begin(), plain->end());
  // The string holds its own copy by now, so the decrypted buffer can be cleared.
  crypto::Wipe(*plain);
  return value;
}

Result<crypto::Bytes> InMemory::seal(std::string_view value) const {
  auto sealed = cipher_->EncryptBytes(crypto::ByteView(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  if (!sealed) return Fail("encrypt error: {}", sealed.error());
  return std::move(*sealed);
}

Status InMemory::store(std::string_view key, crypto::Bytes sealed, Duration ttl, std::optional<uint64_t> only_version) {
  // The local pointer keeps this map alive if SetStorage swaps in another; the operation finishes
  // on the map it started with.
  auto data = Data();
  std::unique_lock lock(data->mu_);
  // Read under the lock, so that waiting for it neither shortens the new item's life nor lets a
  // value that expired meanwhile pass the version check.
  Clock::time_point now = now_();
  auto found = data->items_.find(key);
  if (only_version &&
      (found == data->items_.end() || expired(found->second, now) || found->second.Version != *only_version)) {
    return Fail(ErrChanged());
  }
  item it{now + ttl, std::move(sealed), ++data->lastVersion_};
  if (found != data->items_.end()) {
    found->second = std::move(it);
  } else {
    data->items_.emplace(std::string(key), std::move(it));
  }
  return {};
}

Status InMemory::Set(const Context&, std::string_view key, std::string_view value) {
  // Seal before taking any lock.
  auto sealed = seal(value);
  if (!sealed) return Fail(sealed.error());
  return store(key, std::move(*sealed), expires_, std::nullopt);
}

Status InMemory::SetFor(const Context&, std::string_view key, std::string_view value, Duration ttl) {
  auto sealed = seal(value);
  if (!sealed) return Fail(sealed.error());
  return store(key, std::move(*sealed), ttl, std::nullopt);
}

Status InMemory::SetIfVersion(const Context&, std::string_view key, std::string_view value, uint64_t version) {
  auto sealed = seal(value);
  if (!sealed) return Fail(sealed.error());
  return store(key, std::move(*sealed), expires_, version);
}

Result<std::string> InMemory::Get(const Context& ctx, std::string_view key) {
  auto v = GetVersioned(ctx, key);
  if (!v) return Fail(v.error());
  return std::move(v->Value);
}

Result<Versioned> InMemory::GetVersioned(const Context&, std::string_view key) {
  Clock::time_point now = now_();
  auto data = Data();
  item it;
  {
    std::shared_lock lock(data->mu_);
    auto found = data->items_.find(key);
    if (found == data->items_.end()) return Fail(ErrNotExist());
    // Copying the item lets decryption run without holding the lock.
    it = found->second;
  }
  if (expired(it, now)) {
    deleteExpired(key, now);
    return Fail(ErrNotExist());
  }
  auto value = open(it.Data);
  if (!value) return Fail(value.error());
  return Versioned{std::move(*value), it.Version};
}

// Finding and erasing happen under one exclusive lock, so of several callers only one gets the
// item. It is gone whatever follows: an expired item is reported as missing, and one that fails to
// decrypt is used up too, whereas GetVersioned leaves it in the map.
Result<std::string> InMemory::Consume(const Context&, std::string_view key) {
  auto data = Data();
  std::optional<item> it;
  Clock::time_point now;
  {
    std::unique_lock lock(data->mu_);
    now = now_();
    auto found = data->items_.find(key);
    if (found != data->items_.end()) {
      it = std::move(found->second);
      data->items_.erase(found);
    }
  }
  if (!it || expired(*it, now)) return Fail(ErrNotExist());
  return open(it->Data);
}

Status InMemory::Delete(const Context&, std::string_view key) {
  auto data = Data();
  std::unique_lock lock(data->mu_);
  auto found = data->items_.find(key);
  if (found != data->items_.end()) data->items_.erase(found);
  return {};
}

void InMemory::deleteExpired(std::string_view key, Clock::time_point now) {
  auto data = Data();
  std::unique_lock lock(data->mu_);
  // A concurrent Set may have replaced the item since it was read.
  auto found = data->items_.find(key);
  if (found != data->items_.end() && expired(found->second, now)) data->items_.erase(found);
}

void InMemory::collectExpired() {
  auto data = Data();
  std::unique_lock lock(data->mu_);
  Clock::time_point now = now_();
  std::erase_if(data->items_, [now](const auto& kv) { return expired(kv.second, now); });
  // Released before passMu_ is taken, so the two locks are not nested. Counting after the removal
  // means a waiter that sees the new count also sees its effect.
  lock.unlock();
  {
    std::lock_guard passLock(passMu_);
    ++passes_;
  }
  passDone_.notify_all();
}

uint64_t InMemory::CollectionPasses() const {
  std::lock_guard lock(passMu_);
  return passes_;
}

bool InMemory::WaitCollectionPasses(uint64_t passes, Duration timeout) const {
  std::unique_lock lock(passMu_);
  return passDone_.wait_for(lock, timeout, [&] { return passes_ >= passes; });
}

void InMemory::startGC() {
  gc_ = std::jthread([this, ctx = gcStop_.first, interval = gcInterval_] {
    // Ticks use Context::Clock while expiry uses now_, so an injected clock decides what has
    // expired but not how often passes run.
    auto next = Context::Clock::now() + interval;
    while (!ctx.WaitUntil(next)) {
      collectExpired();
      // With a 60 s interval, a pass due at 60 that ends at 70 keeps the tick at 120; one that
      // ends at 200 moves it to 260.
      next += interval;
      // After a long stall, tick again one period from now rather than in a burst.
      if (auto now = Context::Clock::now(); next < now) next = now + interval;
    }
  });
}

// Both stores are closed whatever the first returns; if both fail, the error from local_ is
// reported.
Status Split::Close() {
  auto a = local_->Close();
  auto b = shared_->Close();
  return a ? b : a;
}

void InMemory::SetMetrics(std::shared_ptr<Metrics> metrics) {
  if (metrics) metrics->StorageReachable(true);
  std::lock_guard lock(closeMu_);
  if (file_) file_->SetMetrics(std::move(metrics));
}

void InMemory::AttachFile(std::shared_ptr<RecordFile> file) {
  std::lock_guard lock(closeMu_);
  file_ = std::move(file);
  // The file starts on the map in place now and is not told of a later SetStorage, so an adopted
  // map has to be set first.
  if (file_) file_->Start(Data());
}

Status InMemory::Close() {
  std::lock_guard lock(closeMu_);
  // Cancelling has to come before the join, which would otherwise wait on a loop with no reason to
  // end. The collector does not take closeMu_, so holding it here cannot deadlock.
  gcStop_.second();
  if (gc_.joinable()) gc_.join();
  // Emptying file_ makes a repeated Close, such as the destructor's, succeed without stopping the
  // file twice.
  if (auto file = std::exchange(file_, nullptr)) return file->Stop();
  return {};
}

}  // namespace lantora::tokenstorage
