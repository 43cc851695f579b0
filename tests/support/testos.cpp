// The test operating-system port.
#include "tests/support/testos.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "common/vslprint.h"

namespace {

// A counting semaphore with a maximum, as the console port keeps one.
struct TestOsSemObject {
  // Guards count and max. It belongs to one semaphore, so a thread blocked here does not hold the
  // port's own lock.
  std::mutex m;
  std::condition_variable cv;
  // Units free to take now. It stays between 0 and max: acquire waits while it is 0, release
  // refuses at max.
  uint32_t count;
  uint32_t max;
};

using TestOsMutexObject = std::recursive_mutex;

constexpr size_t kOpCount = static_cast<size_t>(TestOsOp::kCount);
// Alignment in bytes that the create functions check on the storage a caller passes in.
constexpr uintptr_t kObjectAlign = 8;

// Everything scripted or recorded, guarded by one mutex.
struct TestOsState {
  // Not recursive: a function that holds it must not call another one that takes it, such as
  // TestOsCallFails or OsTickCount.
  std::mutex lock;
  std::string output;
  uint64_t timeNow = 0;
  uint64_t timeStep = 0;
  uint32_t tickNow = 0;
  uint32_t tickStep = 0;
  // Keyed by the full code, query bit included, so a query and the plain request are scripted
  // separately.
  std::map<uint32_t, OsStatus> debugAnswers;
  std::vector<uint32_t> debugCodes;
  // Counts each operation from the last reset, indexed by TestOsOp. failAt is compared with these
  // numbers.
  std::array<uint32_t, kOpCount> calls{};
  std::array<uint32_t, kOpCount> failAt{};  // call number that fails; 0 none
  // Signed, because freeing a block that was allocated before a reset takes it below zero.
  int64_t allocBalance = 0;
  std::vector<uint32_t> allocSizes;
  bool failAbove = false;        // allocations above failAboveBytes fail,
  uint32_t failAboveBytes = 0;   // once failAboveAfter more calls have passed
  uint32_t failAboveAfter = 0;
  bool misalignNext = false;
  std::unordered_map<void*, void*> blocks;  // handed-out address -> malloc base
  int32_t liveObjects = 0;
  std::vector<std::string> mutexNames;
  std::vector<std::string> semNames;
  std::vector<TestOsWideCall> wideCalls;
  uint32_t ready = 1;
  std::vector<uint32_t> sleeps;
  bool realSleep = false;
  // 0 means no fixed id, and each thread then reports its own number.
  uint32_t threadId = 0;
  std::vector<std::string> terminations;
};

// The state is built on first use, and the language makes that initialization thread-safe, so no
// start-up order between source files matters.
TestOsState& State() {
  static TestOsState state;
  return state;
}

// Counts a call of op; true when this call is the one armed to fail.
bool TestOsCallFails(TestOsOp op) {
  TestOsState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  size_t i = static_cast<size_t>(op);
  ++s.calls[i];
  // The count has already been raised, so failAt names this very call. Clearing it makes the
  // failure happen once, and later calls succeed until a test arms it again.
  if (s.failAt[i] != 0 && s.failAt[i] == s.calls[i]) {
    s.failAt[i] = 0;
    return true;
  }
  return false;
}

// The member pointer selects which name list to extend, so mutexes and semaphores share this code
// and the one live count. A null name is recorded as an empty string, which keeps the list in step
// with the creations.
void TestOsObjectBorn(std::vector<std::string> TestOsState::*names, const char* name) {
  TestOsState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  (s.*names).push_back(name != nullptr ? name : "");
  ++s.liveObjects;
}

// An object created before a reset and destroyed after it takes the count below zero, since the
// reset has already set it to 0.
void TestOsObjectGone() {
  TestOsState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  --s.liveObjects;
}

bool TestOsAligned(const void* object) {
  return reinterpret_cast<uintptr_t>(object) % kObjectAlign == 0;
}

// UTF-8 length of the character starting at text[0], and how many units it
// takes (an unpaired surrogate is written as '?').
void TestOsCharShape(const char16_t* text, uint32_t unitsLeft, uint32_t* bytes, uint32_t* units) {
  char16_t c = text[0];
  *units = 1;
  // For example 'A' takes 1 byte, U+00E9 takes 2, U+20AC takes 3 and a surrogate pair takes 4. The
  // unitsLeft test comes before text[1] is read, so a high surrogate in the last position counts
  // as unpaired and takes 1 byte.
  if (c < 0x80) {
    *bytes = 1;
  } else if (c < 0x800) {
    *bytes = 2;
  } else if (c >= 0xD800 && c <= 0xDBFF && unitsLeft >= 2 && text[1] >= 0xDC00 &&
             text[1] <= 0xDFFF) {
    *bytes = 4;
    *units = 2;
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    *bytes = 1;
  } else {
    *bytes = 3;
  }
}

// Writes exactly bytes bytes and no terminator. The bytes and units arguments must come from
// TestOsCharShape for the same position, because the byte count alone selects the encoding.
void TestOsEncodeChar(const char16_t* text, uint32_t bytes, uint32_t units, char* out) {
  uint32_t cp = text[0];
  if (units == 2) {
    // Each half of the pair carries 10 bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (text[1] - 0xDC00);
  }
  auto b = [](uint32_t v) { return static_cast<char>(static_cast<unsigned char>(v)); };
  switch (bytes) {
    case 1:
      // Length 1 covers both ASCII and an unpaired surrogate, so the two are told apart here.
      out[0] = (cp >= 0xD800 && cp <= 0xDFFF) ? '?' : b(cp);
      break;
    case 2:
      out[0] = b(0xC0 | (cp >> 6));
      out[1] = b(0x80 | (cp & 0x3F));
      break;
    case 3:
      // U+20AC becomes E2 82 AC.
      out[0] = b(0xE0 | (cp >> 12));
      out[1] = b(0x80 | ((cp >> 6) & 0x3F));
      out[2] = b(0x80 | (cp & 0x3F));
      break;
    default:
      // 0x1F600 becomes F0 9F 98 80.
      out[0] = b(0xF0 | (cp >> 18));
      out[1] = b(0x80 | ((cp >> 12) & 0x3F));
      out[2] = b(0x80 | ((cp >> 6) & 0x3F));
      out[3] = b(0x80 | (cp & 0x3F));
      break;
  }
}

// Not touched by TestOsReset: a thread keeps its number across resets and no number is handed out
// again by one.
std::atomic<uint32_t> g_nextThreadId{0x100};

}  // namespace

// ---- Control -----------------------------------------------------------------

void TestOsReset() {
  TestOsState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.output.clear();
  s.timeNow = s.timeStep = 0;
  s.tickNow = s.tickStep = 0;
  s.debugAnswers.clear();
  s.debugCodes.clear();
  s.calls.fill(0);
  s.failAt.fill(0);
  // The blocks map is left alone, so OsMemFree still finds memory handed out earlier. Such a late
  // free moves the balance from 0 to -1.
  s.allocBalance = 0;
  s.allocSizes.clear();
  s.failAbove = false;
  s.failAboveBytes = 0;
  s.failAboveAfter = 0;
  s.misalignNext = false;
  s.liveObjects = 0;
  s.mutexNames.clear();
  s.semNames.clear();
  s.wideCalls.clear();
  s.ready = 1;
  s.sleeps.clear();
  s.realSleep = false;
  s.threadId = 0;
  s.terminations.clear();
}

std::string TestOsOutput() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().output;
}

void TestOsClearOutput() {
  std::lock_guard<std::mutex> guard(State().lock);
  State().output.clear();
}

void TestOsSetTimeUs(uint64_t now, uint64_t step) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().timeNow = now;
  State().timeStep = step;
}

void TestOsSetTicks(uint32_t now, uint32_t step) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().tickNow = now;
  State().tickStep = step;
}

void TestOsSetDebugAnswer(uint32_t code, OsStatus answer) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().debugAnswers[code] = answer;
}

std::vector<uint32_t> TestOsDebugCodes() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().debugCodes;
}

void TestOsFailNth(TestOsOp op, uint32_t n) {
  TestOsState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  size_t i = static_cast<size_t>(op);
  // Turns the relative n into an absolute call number. With 5 calls made and n = 2, failAt becomes
  // 7, so the sixth call passes and the seventh fails. Arming again replaces an earlier target.
  s.failAt[i] = n == 0 ? 0 : s.calls[i] + n;
}

void TestOsFailAllocAbove(bool on, uint32_t bytes, uint32_t after) {
  TestOsState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.failAbove = on;
  s.failAboveBytes = bytes;
  s.failAboveAfter = after;
}

uint32_t TestOsCalls(TestOsOp op) {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().calls[static_cast<size_t>(op)];
}

int64_t TestOsAllocBalance() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().allocBalance;
}

std::vector<uint32_t> TestOsAllocSizes() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().allocSizes;
}

void TestOsMisalignNextAlloc() {
  std::lock_guard<std::mutex> guard(State().lock);
  State().misalignNext = true;
}

int32_t TestOsLiveObjects() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().liveObjects;
}

std::vector<std::string> TestOsMutexNames() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().mutexNames;
}

std::vector<std::string> TestOsSemNames() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().semNames;
}

std::vector<TestOsWideCall> TestOsWideCalls() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().wideCalls;
}

void TestOsSetReady(uint32_t ready) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().ready = ready;
}

std::vector<uint32_t> TestOsSleeps() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().sleeps;
}

void TestOsSetRealSleep(bool on) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().realSleep = on;
}

void TestOsSetThreadId(uint32_t id) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().threadId = id;
}

std::vector<std::string> TestOsTerminations() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().terminations;
}

void TestOsTest::SetUp() {
  TestOsReset();
  // The hook goes back to OsOutput, so a test that redirected it does not affect the next one.
  VslOutputHook = {OsOutput, 0};
}

void TestOsTest::TearDown() { VslOutputHook = {OsOutput, 0}; }

// ---- The layer -------------------------------------------------------------

uint32_t OsIsReady() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().ready;
}

// Copies the terminator as well, so dest needs room for the length of src plus one, and the two
// must not overlap.
char* OsStrCopy(char* dest, const char* src) {
  char* d = dest;
  while ((*d++ = *src++) != 0) {
  }
  return dest;
}

void* OsMemAlloc(uint32_t size) {
  // Runs before this function takes the lock, since TestOsCallFails takes it itself. A call failed
  // here still records its size, but uses up neither failAboveAfter nor a pending misalignment.
  if (TestOsCallFails(TestOsOp::kMemAlloc)) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().allocSizes.push_back(size);
    return nullptr;
  }
  TestOsState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.allocSizes.push_back(size);
  // While the limit is on, every call that reaches this point uses up one pass whatever its size,
  // and is not compared with the limit. With after = 2, two calls go through and the third is the
  // first that can fail for its size.
  if (s.failAbove && s.failAboveAfter > 0) {
    --s.failAboveAfter;
  } else if (s.failAbove && size > s.failAboveBytes) {
    return nullptr;
  }
  // Read and cleared only past the scripted failures, so a refused call leaves the request pending
  // for the next one.
  bool misalign = s.misalignNext;
  s.misalignNext = false;
  // The returned address moves up by 2, and the 8 extra bytes keep all size bytes inside the
  // allocation.
  size_t total = static_cast<size_t>(size) + (misalign ? 8 : 0);
  // Asking for at least 1 byte keeps malloc(0), which may return null, from looking like a
  // failure.
  void* base = std::malloc(total > 0 ? total : 1);
  if (base == nullptr) {
    return nullptr;
  }
  // A pattern, not zeros, so a test sees which bytes a caller cleared.
  std::memset(base, 0xA5, total);
  void* block = misalign ? static_cast<unsigned char*>(base) + 2 : base;
  // A misaligned block is not the address malloc returned, so the base is kept for free.
  s.blocks[block] = base;
  ++s.allocBalance;
  return block;
}

uint32_t OsMemFree(void* block) {
  if (block == nullptr) {
    return 0;
  }
  TestOsState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.blocks.find(block);
  // A second free of the same block also ends here, because its entry was erased. The test fails,
  // but the heap and the balance are left untouched.
  if (it == s.blocks.end()) {
    ADD_FAILURE() << "OsMemFree of a block the port did not hand out";
    return 0;
  }
  std::free(it->second);
  s.blocks.erase(it);
  --s.allocBalance;
  return 0;
}

void OsSleep(uint32_t ms) {
  bool real;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    State().sleeps.push_back(ms);
    // Copied out so that the sleep happens without the lock and other threads can go on using the
    // port.
    real = State().realSleep;
  }
  if (real) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

uint32_t OsGetTimeUs(uint64_t* out) {
  if (out == nullptr) {
    return 0;
  }
  std::lock_guard<std::mutex> guard(State().lock);
  *out = State().timeNow;
  // Stepped after the read: with now = 100 and step = 10, successive calls give 100, 110, 120. A
  // null out returns earlier and does not move the clock.
  State().timeNow += State().timeStep;
  return 1;
}

uint32_t OsGetThreadId() {
  // Runs at a thread's first call, even while a fixed id is set, so numbers follow the order of
  // first calls.
  thread_local uint32_t ownId = g_nextThreadId.fetch_add(1);
  std::lock_guard<std::mutex> guard(State().lock);
  return State().threadId != 0 ? State().threadId : ownId;
}

void OsOutput(uint32_t, const char* text) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().output += text;
}

uint32_t OsWideToNarrow(char* out, uint32_t size, const char16_t* wide, int32_t count) {
  {
    std::lock_guard<std::mutex> guard(State().lock);
    // Recorded before the null check, so a call with no text is logged too.
    State().wideCalls.push_back({size, count});
  }
  if (wide == nullptr) {
    return 0;
  }
  // Units to look at: up to the terminator, and no more than count.
  uint32_t limit = 0;
  while (wide[limit] != 0 && (count < 0 || limit < static_cast<uint32_t>(count))) {
    ++limit;
  }
  uint32_t bytes = 0;
  uint32_t at = 0;
  while (at < limit) {
    uint32_t charBytes;
    uint32_t units;
    TestOsCharShape(wide + at, limit - at, &charBytes, &units);
    // A size of 0 only measures: nothing is written and the loop runs to the end of the text.
    if (size > 0) {
      // For example, with 2 bytes left a 3-byte character stops the loop, and the result counts
      // only the whole characters written. No terminator is added to out.
      if (bytes + charBytes > size) {
        break;  // never split a character
      }
      TestOsEncodeChar(wide + at, charBytes, units, out + bytes);
    }
    bytes += charBytes;
    at += units;
  }
  // Asked for the size of the whole text, the terminator counts too.
  return size == 0 && count < 0 ? bytes + 1 : bytes;
}

uint32_t OsMutexSize(uint32_t kind) {
  // Callers reserve this many bytes and pass them to OsMutexCreate. Only kind 0 exists here;
  // others get 0xFFFFFFFF.
  return kind == 0 ? static_cast<uint32_t>(sizeof(TestOsMutexObject)) : 0xFFFFFFFF;
}

uint32_t OsSemSize(uint32_t kind) {
  return kind == 0 ? static_cast<uint32_t>(sizeof(TestOsSemObject)) : 0xFFFFFFFF;
}

OsStatus OsMutexCreate(void* object, const char* name) {
  if (!TestOsAligned(object)) {
    ADD_FAILURE() << "mutex object not aligned to 8";
  }
  // Tested before construction, so after a failed create there is no object to destroy and no name
  // is recorded.
  if (TestOsCallFails(TestOsOp::kMutexCreate)) {
    return TEST_OS_ERR_MUTEX;
  }
  // Built in the caller's storage, which must stay in place until OsMutexDestroy.
  new (object) TestOsMutexObject;
  TestOsObjectBorn(&TestOsState::mutexNames, name);
  return 0;
}

OsStatus OsMutexAcquire(void* object) {
  if (TestOsCallFails(TestOsOp::kMutexAcquire)) {
    return TEST_OS_ERR_MUTEX;
  }
  // Recursive: the owning thread may lock again and must release as many times. An injected
  // failure returns above without the lock, so the caller must not release it then.
  static_cast<TestOsMutexObject*>(object)->lock();
  return 0;
}

OsStatus OsMutexRelease(void* object) {
  if (TestOsCallFails(TestOsOp::kMutexRelease)) {
    return TEST_OS_ERR_MUTEX;
  }
  static_cast<TestOsMutexObject*>(object)->unlock();
  return 0;
}

OsStatus OsMutexDestroy(void* object) {
  if (TestOsCallFails(TestOsOp::kMutexDestroy)) {
    return TEST_OS_ERR_MUTEX;
  }
  // Ends the object but does not release its memory, which belongs to the caller. No thread may
  // still hold the mutex. After an injected failure the object is still alive and still counted.
  static_cast<TestOsMutexObject*>(object)->~TestOsMutexObject();
  TestOsObjectGone();
  return 0;
}

OsStatus OsSemCreate(void* object, const char* name, uint32_t count) {
  if (!TestOsAligned(object)) {
    ADD_FAILURE() << "semaphore object not aligned to 8";
  }
  if (TestOsCallFails(TestOsOp::kSemCreate)) {
    return OS_ERR_SEM_CREATE;
  }
  TestOsSemObject* sem = new (object) TestOsSemObject;
  sem->count = count;
  // The starting count is also the ceiling, so a new semaphore has all its units available.
  sem->max = count;
  TestOsObjectBorn(&TestOsState::semNames, name);
  return 0;
}

OsStatus OsSemAcquire(void* object) {
  if (TestOsCallFails(TestOsOp::kSemAcquire)) {
    return OS_ERR_SEM_WAIT;
  }
  TestOsSemObject* sem = static_cast<TestOsSemObject*>(object);
  std::unique_lock<std::mutex> guard(sem->m);
  // The condition is tested again after each wake, so a spurious wake, or a unit already taken by
  // another thread, leads back to waiting.
  sem->cv.wait(guard, [sem] { return sem->count > 0; });
  --sem->count;
  return 0;
}

OsStatus OsSemRelease(void* object) {
  if (TestOsCallFails(TestOsOp::kSemRelease)) {
    return OS_ERR_SEM_RELEASE;
  }
  TestOsSemObject* sem = static_cast<TestOsSemObject*>(object);
  {
    std::lock_guard<std::mutex> guard(sem->m);
    if (sem->count >= sem->max) {
      return OS_ERR_SEM_RELEASE;  // more given back than the semaphore holds
    }
    ++sem->count;
  }
  // One unit came back, so one waiter is woken. The mutex is already released, so that waiter can
  // take it at once.
  sem->cv.notify_one();
  return 0;
}

OsStatus OsSemDestroy(void* object) {
  if (TestOsCallFails(TestOsOp::kSemDestroy)) {
    return OS_ERR_SEM_DESTROY;
  }
  static_cast<TestOsSemObject*>(object)->~TestOsSemObject();
  TestOsObjectGone();
  return 0;
}

OsStatus OsDebugService(uint32_t code) {
  TestOsState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Recorded first, so codes that turn out to be unknown appear in the list too.
  s.debugCodes.push_back(code);
  auto it = s.debugAnswers.find(code);
  if (it != s.debugAnswers.end()) {
    return it->second;
  }
  // The query bit is masked off only for the defaults; a scripted answer above had to match the
  // whole code.
  switch (code & ~OS_DEBUG_QUERY) {
    case OS_DEBUG_BREAK:
    case OS_DEBUG_PROMPT:
    case OS_DEBUG_PROMPT_TIMED:
      return 0xFFFFFFFF;
    default:
      return OS_ERR_DEBUG_CODE;
  }
}

void OsTerminate(const char* module, uint32_t line) {
  std::string where = module != nullptr ? module : "";
  {
    std::lock_guard<std::mutex> guard(State().lock);
    // Stored before the throw, so a record remains even if something catches the exception. The
    // inner scope has released the lock by the time the throw unwinds into the test.
    State().terminations.push_back(where + "-" + std::to_string(line));
  }
  throw TestTerminated{where, line};
}

uint32_t OsTickCount() {
  std::lock_guard<std::mutex> guard(State().lock);
  uint32_t now = State().tickNow;
  // Each read moves the counter by the step, so a loop that polls for a timeout makes progress
  // without real waiting.
  State().tickNow += State().tickStep;
  return now;
}

uint32_t OsTickPeriodUs() { return 1000; }

uint64_t OsElapsedMs(uint32_t start) {
  // Unsigned difference: correct across one wrap of the counter.
  uint32_t ticks = OsTickCount() - start;
  // Widened to 64 bits before multiplying, since a 32-bit product would overflow beyond 4,294,967
  // ticks. With start = 0xFFFFFFF0 and a counter of 0x10, the difference is 32 ticks, which gives
  // 32 ms. Calling this also advances the scripted counter.
  return static_cast<uint64_t>(ticks) * OsTickPeriodUs() / 1000;
}
