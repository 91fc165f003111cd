// libFuzzer target: the nine Token exports, driven through the fake JNIEnv
// with Java arguments from the input, against the hostile module whose answers
// come from the input too (fuzz_input.h).
//
// After every Java call it checks, besides what AddressSanitizer and
// UndefinedBehaviorSanitizer see:
// - every borrowed byte[] was given back and the fake JNIEnv saw no misuse;
// - the module saw no misuse (a capacity other than the area's, a call through
//   a list the library no longer holds, ...), and no call of an unbound library;
// - every session that getCert or a refused login opened was closed again, and
//   nothing else was closed;
// - the calls the library made, and what it returned, are what a walk of the
//   module's answers says: slot IDs, texts, handles, key IDs and output bytes
//   exactly as the module produced them, never more than the capacity announced.
// A failed check prints the Java call, the module's calls and the JNI log, and
// aborts, which libFuzzer reports as a crash with the input that caused it.
#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cryptoki/cryptoki_binding.h"
#include "fake_jni.h"
#include "fuzz_input.h"
#include "hostile_module.h"
#include "qorvex_Token.h"
#include "token/token_native.h"

namespace {

using fuzzinput::Fn;
using fuzzinput::Op;
using hostile::AttributeRecord;
using hostile::Bytes;
using hostile::Event;

// Bounds the work of one input. A shorter program stream ends the run earlier, as Run::all stops
// at whichever comes first.
constexpr int maxOpsPerInput = 48;
// KELVANE_FUZZ_TRACE shows each Java call and its result on stderr.
bool tracing = false;
// Java array lengths are signed 32-bit, so 2^31 - 1 is the longest. readCertificate expects null,
// and no second attribute read, once the module reports a longer ID or value.
constexpr CK_ULONG largestJavaArray = 0x7FFFFFFFUL;
// The largest count walkGetTokens accepts from the module: 4096 still leads to the list call, 4097
// ends the walk with no slots.
constexpr CK_ULONG maxSlotCount = 4096;
// Number of count-and-list pairs getTokens may try. CKR_BUFFER_TOO_SMALL on the list call is what
// leads to another pair; after the fourth the result is an empty array.
constexpr int slotListAttempts = 4;

// Widens without sign extension. The step through uint32 turns -1 into 0xFFFFFFFF; a direct cast
// would give all ones across a 64-bit CK_ULONG, and the walks would then expect another slot,
// session or index.
CK_ULONG unsignedOf(jint value) { return static_cast<CK_ULONG>(static_cast<std::uint32_t>(value)); }
// Drops the bits above 32, so 0x100000005 becomes 5. Different wide values can therefore meet in
// one jint, which is why walkGetTokens filters wide IDs before it calls this.
jint low32(CK_ULONG value) { return static_cast<jint>(static_cast<std::uint32_t>(value)); }

// Gives the value in the machine's own byte order and width, the form a CK_ULONG attribute has in
// a template, so that walkSearch can compare templates byte for byte.
Bytes ulongBytes(CK_ULONG value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

std::string hex(CK_ULONG value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// Puts one module call on one line for failure messages and the final report. Fields that are zero
// or empty are left out, so a missing session can also mean that the handle was 0.
std::string describe(const Event& e) {
  std::ostringstream out;
  out << hostile::fnName(e.fn) << " rv=" << hex(e.rv);
  if (e.slot != 0) out << " slot=" << hex(e.slot);
  if (e.session != 0) out << " session=" << hex(e.session);
  if (e.object != 0) out << " object=" << hex(e.object);
  if (e.capacity != 0) out << " capacity=" << e.capacity;
  if (e.claimed != 0) out << " claimed=" << e.claimed;
  if (!e.input.empty()) out << " input=" << e.input.size() << "B";
  if (!e.output.empty()) out << " output=" << e.output.size() << "B";
  if (!e.values.empty()) {
    out << " values=[";
    // At most eight values are printed, since a slot list can be long; the dots mark a cut list.
    for (std::size_t i = 0; i < e.values.size() && i < 8; ++i) out << (i ? " " : "") << hex(e.values[i]);
    out << (e.values.size() > 8 ? " ...]" : "]");
  }
  for (const AttributeRecord& a : e.attributes) {
    out << " {" << hex(a.type) << (a.valueNull ? " null" : " set") << " cap=" << a.capacity
        << " bytes=" << a.bytes.size() << " reported=" << a.reported << "}";
  }
  if (!e.wrote) out << " (nothing written)";
  return out.str();
}

// A check whose message is built only when it fails.
#define CHECK(walk, condition, message) \
  do {                                  \
    if (!(condition)) (walk).fail(message); \
  } while (false)

// Walks the module's log of one Java call in the order the library must have
// made its calls. A hole in the bound list stands in as a call refused with
// CKR_FUNCTION_NOT_SUPPORTED that wrote nothing, as the library sees it.
class Walk {
 public:
  // Keeps a reference to the log, not a copy: the walk is built before the Java call is made and
  // has to see the events logged during it. A negative list means that no list is bound, and then
  // no hole applies.
  Walk(const std::vector<Event>& events, int list, std::uint32_t firstMask, std::uint32_t secondMask)
      : events_(events), list_(list), masks_{firstMask, secondMask} {}

  // Gives the event that answers the call the library is due to make now. Callers get an event in
  // every case, so a walk needs no error path of its own: it reads rv and ends the way the library
  // would.
  const Event& next(Fn fn) {
    // Bit fn - 1 of a list's mask marks the hole for fn. C_GetFunctionList is left out because it
    // is reached through the module's export, not through an entry of the list.
    if (fn != Fn::GetFunctionList && list_ >= 0 &&
        ((masks_[list_] >> (static_cast<unsigned>(fn) - 1)) & 1U) != 0) {
      // The position in the log stays where it is, because a call through a hole never reaches the
      // module and leaves no event there.
      return standIn(fn, CKR_FUNCTION_NOT_SUPPORTED);
    }
    // After the first failure the log is no longer matched, since each later mismatch would only
    // follow from it. The refusals handed out instead bring the walk to its end: in walkSearch,
    // for example, a refused C_FindObjects leaves the loop at once.
    if (!failures_.empty() || at_ >= events_.size() || events_[at_].fn != fn) {
      if (failures_.empty()) {
        fail(std::string("expected ") + hostile::fnName(fn) + " as module call #" + std::to_string(at_ + 1) +
             (at_ < events_.size() ? std::string(", saw ") + hostile::fnName(events_[at_].fn) : ", saw none"));
      }
      return standIn(fn, CKR_GENERAL_ERROR);
    }
    // The walks run after the Java call has returned, so the log does not grow under them and this
    // reference stays good.
    const Event& e = events_[at_++];
    // The event carries the hole masks of both lists in values, and in object the number of the
    // list handed out, counted from 1, with 0 for none. Object 2 thus makes list_ 1, and the
    // following calls are judged by masks_[1].
    if (fn == Fn::GetFunctionList && e.values.size() == 2) {
      masks_[0] = static_cast<std::uint32_t>(e.values[0]);
      masks_[1] = static_cast<std::uint32_t>(e.values[1]);
      if (e.rv == CKR_OK && e.object != 0) list_ = static_cast<int>(e.object) - 1;
    }
    return e;
  }

  // Whether `e` is a call the module really logged (not a hole or a mismatch).
  bool real(const Event& e) const { return &e >= events_.data() && &e < events_.data() + events_.size(); }

  // Calls left over in the log are ones the library should not have made. After an earlier failure
  // they are expected, because matching stopped there, so they are not reported again.
  void finish() {
    if (failures_.empty() && at_ != events_.size()) {
      fail(std::string("unexpected module call #") + std::to_string(at_ + 1) + ": " + hostile::fnName(events_[at_].fn));
    }
  }
  // Only records the text. The walk goes on, and Run::one reports and aborts once all checks of
  // the Java call are done.
  void fail(const std::string& what) { failures_.push_back(what); }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  const std::vector<Event>& events_;
  std::size_t at_ = 0;
  // Index into masks_ of the list the library calls through; it changes during the walk when
  // C_GetFunctionList hands out a list.
  int list_;
  std::uint32_t masks_[2];
  // Stand-ins stay valid while the walk goes on.
  std::deque<Event> standIns_;
  // Also acts as the switch that makes next() stop matching the log, so a failed check on one
  // event affects all calls after it.
  std::vector<std::string> failures_;

  const Event& standIn(Fn fn, CK_RV rv) {
    standIns_.emplace_back();
    standIns_.back().fn = fn;
    standIns_.back().rv = rv;
    standIns_.back().wrote = false;
    return standIns_.back();
  }
};

// One template entry as raw bytes. walkSearch compares entries by position, so their order matters
// too.
struct ExpectedAttribute {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};

// findObjects: one C_FindObjectsInit with this template, then C_FindObjects for
// one handle at a time until a failure, none found, or 20 stored, then
// C_FindObjectsFinal. Gives the handles stored, in order.
std::vector<CK_OBJECT_HANDLE> walkSearch(Walk& w, CK_SESSION_HANDLE session,
                                         const std::vector<ExpectedAttribute>& templ) {
  // The answer to C_FindObjectsInit does not steer the walk: even after a refusal the library is
  // expected to go on to C_FindObjects and C_FindObjectsFinal.
  const Event& init = w.next(Fn::FindObjectsInit);
  if (w.real(init)) {
    CHECK(w, init.session == session, "search started on session " + hex(init.session) + ", not " + hex(session));
    // The size is compared first and `same` is part of the loop condition, so a template of
    // another length is not indexed past its end.
    bool same = init.attributes.size() == templ.size();
    for (std::size_t i = 0; same && i < templ.size(); ++i) {
      same = init.attributes[i].type == templ[i].type && init.attributes[i].bytes == templ[i].value;
    }
    CHECK(w, same, "search template is not the one expected");
  }
  std::vector<CK_OBJECT_HANDLE> stored;
  // With the store full the loop ends without one more C_FindObjects, so an extra call by the
  // library shows up as a mismatch at C_FindObjectsFinal.
  while (stored.size() < searchCapacity) {
    const Event& f = w.next(Fn::FindObjects);
    if (w.real(f)) {
      CHECK(w, f.session == session, "C_FindObjects on another session");
      CHECK(w, f.capacity == 1, "C_FindObjects asked for " + std::to_string(f.capacity) + " handles, not 1");
    }
    // Any count other than 0 means found. A module that claims 5 handles for the one place offered
    // still adds just the first value to the result.
    if (f.rv != CKR_OK || f.claimed == 0) break;
    if (f.values.empty()) {
      w.fail("C_FindObjects found a handle but wrote none");
      break;
    }
    stored.push_back(f.values[0]);
  }
  // Due however the loop ended, including after a failed C_FindObjects, so that the session is not
  // left with a search under way.
  const Event& final = w.next(Fn::FindObjectsFinal);
  if (w.real(final)) CHECK(w, final.session == session, "C_FindObjectsFinal on another session");
  return stored;
}

// The class comes before the key type, the order in which walkSearch expects them in the library's
// template.
std::vector<ExpectedAttribute> rsaKeyTemplate(CK_OBJECT_CLASS keyClass) {
  return {{CKA_CLASS, ulongBytes(keyClass)}, {CKA_KEY_TYPE, ulongBytes(CKK_RSA)}};
}

// The module start of initialize, also run by login before its second open
// while no start has succeeded. `started` becomes true once a C_Initialize
// answers CKR_OK or CKR_CRYPTOKI_ALREADY_INITIALIZED.
CK_RV walkInitialize(Walk& w, bool& started) {
  // Gives the code that decides the result of initialize. Any code but CKR_OK becomes -1 there,
  // while walkLogin ignores it and goes on to its second open.
  const Event& list = w.next(Fn::GetFunctionList);
  if (list.rv != CKR_OK) return list.rv;
  // The module can answer CKR_OK and still hand out no list; nothing can be called then, so the
  // start counts as failed.
  if (list.object == 0) return CKR_FUNCTION_FAILED;
  const Event& start = w.next(Fn::Initialize);
  // CKR_CRYPTOKI_ALREADY_INITIALIZED sets the flag but is still returned as an error. Java then
  // gets -1 from initialize, yet a later login does not start the module again.
  if (start.rv == CKR_OK || start.rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) started = true;
  if (start.rv != CKR_OK) return start.rv;
  // The call must be made, but its answer has no influence on the result.
  w.next(Fn::GetInfo);
  return CKR_OK;
}

// getKeyId with the library's 100-byte buffer.
CK_RV walkKeyId(Walk& w, CK_SESSION_HANDLE session, CK_ULONG keyIndex, Bytes& id) {
  // The key index from Java counts the RSA public keys in the order the module returned them, not
  // by handle.
  const std::vector<CK_OBJECT_HANDLE> keys = walkSearch(w, session, rsaKeyTemplate(CKO_PUBLIC_KEY));
  // The index is unsigned here: -1 from Java arrives as 4294967295 and ends up past the last key
  // like any other index that is too large.
  if (keyIndex >= keys.size()) return noSuchKey;
  const Event& query = w.next(Fn::GetAttributeValue);
  if (query.rv != CKR_OK) return query.rv;
  if (!w.real(query)) return CKR_GENERAL_ERROR;
  // The first of two reads: a null pointer and capacity 0 ask only for the length. The shape must
  // hold before attributes[0] can be used below.
  const bool shape = query.object == keys[keyIndex] && query.session == session && query.attributes.size() == 1 &&
                     query.attributes[0].type == CKA_ID && query.attributes[0].valueNull &&
                     query.attributes[0].capacity == 0;
  CHECK(w, shape, "CKA_ID length query is not of the chosen key: " + describe(query));
  if (!shape) return CKR_GENERAL_ERROR;
  const CK_ULONG length = query.attributes[0].reported;
  // A length of 100 goes on to the read, 101 ends here without a second call.
  // CK_UNAVAILABLE_INFORMATION, which has all bits set, ends here as well.
  if (length > keyIdCapacity) return CKR_BUFFER_TOO_SMALL;
  const Event& read = w.next(Fn::GetAttributeValue);
  if (read.rv != CKR_OK) return read.rv;
  if (!w.real(read)) return CKR_GENERAL_ERROR;
  // The capacity offered must be the length just reported, not the full 100 bytes of the buffer,
  // so that the module is told no more room than it asked for.
  const bool readShape = read.object == keys[keyIndex] && read.attributes.size() == 1 &&
                         read.attributes[0].type == CKA_ID && !read.attributes[0].valueNull &&
                         read.attributes[0].capacity == length;
  CHECK(w, readShape, "CKA_ID read does not offer exactly the length reported: " + describe(read));
  if (!readShape) return CKR_GENERAL_ERROR;
  // The module may report a greater length the second time. With 20 bytes offered, an answer of 21
  // is refused, while 20 or fewer is taken.
  if (read.attributes[0].reported > length) return CKR_BUFFER_TOO_SMALL;
  id = read.attributes[0].bytes;
  return CKR_OK;
}

// Pairs the array handed to Java code with the bytes it was made from, so that the module's input
// is checked against those bytes and not against what the array holds after the call.
struct JavaArray {
  jbyteArray array = nullptr;
  Bytes content;
};

// The library's stand-ins for session handles wider than 32 bits, as the walks
// expect them: by the value Java got, the module's session and its slot. Each
// input starts with both tables empty. The hostile module has no
// C_GetSessionInfo, so the library never finds a session gone or taken.
struct StandIn {
  // The handle as the module knows it, in full width; the key of the table is the value that Java
  // holds for it.
  CK_SESSION_HANDLE session;
  CK_SLOT_ID slot;
};
std::map<CK_ULONG, StandIn>& standIns() {
  static std::map<CK_ULONG, StandIn> table;
  return table;
}

// The module's session for a value from Java: a live stand-in's, else the value.
CK_SESSION_HANDLE moduleSessionOf(CK_ULONG value) {
  // Must be asked before a logout erases the entry; afterwards the same value from Java stands for
  // itself.
  const auto found = standIns().find(value);
  return found != standIns().end() ? found->second.session : value;
}

// Plays one input: draws each Java call and its arguments from the program stream, makes the call
// and compares the outcome with a walk of the module's log. What earlier calls returned is kept,
// so that later ones can use real slots and sessions. A new Run starts with none of that state.
class Run {
 public:
  // Only a reference to the stream is kept, so the sections must outlive the Run, and the bytes
  // drawn here are consumed for the caller too.
  explicit Run(fuzzinput::Sections& sections) : program_(sections.program) {}

  void all() {
    for (int op = 0; op < maxOpsPerInput && !program_.empty(); ++op) one(op);
  }

 private:
  // ---- Arguments

  jint slotArg() {
    // Mixes slot IDs the module knows with arbitrary ones, so that calls get past the slot checks
    // often enough to reach deeper code.
    const auto& slots = hostile::model().slots;
    switch (static_cast<fuzzinput::SlotArg>(program_.u8() % fuzzinput::slotArgCount)) {
      case fuzzinput::SlotArg::model: {
        // Read before the test for an empty list, so this choice uses the same number of input
        // bytes whatever the model holds, and the bytes after it keep their meaning.
        const std::uint8_t pick = program_.u8();
        return slots.empty() ? 0 : low32(slots[pick % slots.size()].id);
      }
      case fuzzinput::SlotArg::raw32: return static_cast<jint>(program_.u32());
      case fuzzinput::SlotArg::small: return program_.u8();
      case fuzzinput::SlotArg::listed: {
        const std::uint8_t pick = program_.u8();
        return listed_.empty() ? 0 : listed_[pick % listed_.size()];
      }
      case fuzzinput::SlotArg::minusOne: return -1;
      case fuzzinput::SlotArg::topBit: break;
    }
    // Gives a negative jint, for example 0x80000005, which the module must see as slot 2147483653
    // and not as a sign-extended value.
    return static_cast<jint>(0x80000000U | program_.u8());
  }

  jint sessionArg() {
    switch (static_cast<fuzzinput::SessionArg>(program_.u8() % fuzzinput::sessionArgCount)) {
      // The jlong is cut to the jint that logout, sign and the others take. Before the first
      // successful login it is -1, and after a logout it still names the closed session.
      case fuzzinput::SessionArg::lastLogin: return static_cast<jint>(lastLogin_);
      case fuzzinput::SessionArg::open: {
        const std::uint8_t pick = program_.u8();
        // Collects the sessions with no close requested so far, including ones Java got under
        // another value.
        std::vector<CK_SESSION_HANDLE> open;
        for (const auto& record : hostile::sessions()) {
          if (!record.closeRequested) open.push_back(record.handle);
        }
        if (open.empty()) return 0;
        const CK_SESSION_HANDLE chosen = open[pick % open.size()];
        for (const auto& entry : standIns()) {
          if (entry.second.session == chosen) return low32(entry.first);
        }
        return low32(chosen);
      }
      case fuzzinput::SessionArg::raw32: return static_cast<jint>(program_.u32());
      case fuzzinput::SessionArg::small: return program_.u8();
      case fuzzinput::SessionArg::minusOne: return -1;
      case fuzzinput::SessionArg::topBit: break;
    }
    return static_cast<jint>(0x80000000U | program_.u8());
  }

  jint indexArg() {
    switch (static_cast<fuzzinput::IndexArg>(program_.u8() % fuzzinput::indexArgCount)) {
      case fuzzinput::IndexArg::small: return program_.u8() % 8;
      case fuzzinput::IndexArg::raw32: return static_cast<jint>(program_.u32());
      // Straddles the end of the search result: with 20 places this gives 19, 20 or 21, that is
      // the last index that can exist and the first two that cannot.
      case fuzzinput::IndexArg::pastSearch: return static_cast<jint>(searchCapacity - 1 + program_.u8() % 3);
      case fuzzinput::IndexArg::minusOne: return -1;
      case fuzzinput::IndexArg::intMin: break;
    }
    // Seen as unsigned this is 2147483648, far past any search result.
    return INT32_MIN;
  }

  // An empty optional stands for a Java null, which is not the same as an array of length 0: the
  // library must refuse the first without calling the module, while the second is passed on.
  std::optional<JavaArray> arrayArg() {
    JavaArray out;
    switch (static_cast<fuzzinput::ArrayArg>(program_.u8() % fuzzinput::arrayArgCount)) {
      case fuzzinput::ArrayArg::null: return std::nullopt;
      case fuzzinput::ArrayArg::empty: break;
      case fuzzinput::ArrayArg::bytes: {
        // One byte gives the length, 0 to 255, and the content follows from the stream.
        out.content.resize(program_.u8());
        for (auto& byte : out.content) byte = program_.u8();
        break;
      }
      case fuzzinput::ArrayArg::large: {
        // Takes just two input bytes for 1000 to 66535 bytes of content. The pattern 3, 14, 25 and
        // so on makes a shifted or cut copy differ from the original.
        out.content.resize(1000U + program_.u16());
        for (std::size_t i = 0; i < out.content.size(); ++i) out.content[i] = static_cast<unsigned char>(i * 11 + 3);
        break;
      }
      // Uses the PIN the model holds, which random bytes would hardly ever match.
      case fuzzinput::ArrayArg::modelPin: out.content = hostile::model().pin; break;
    }
    out.array = jni_.byteArray(std::vector<std::uint8_t>(out.content.begin(), out.content.end()));
    return out;
  }

  // ---- One Java call and its checks

  bool injected(fakejni::Fn fn) const {
    // Starts at the first JNI call of the current Java call, so a failure injected earlier in the
    // input does not excuse a result now.
    for (std::size_t i = jniStart_; i < jni_.calls().size(); ++i) {
      if (jni_.calls()[i].fn == fn && jni_.calls()[i].injectedFailure) return true;
    }
    return false;
  }

  void one(int op) {
    const auto code = static_cast<Op>(program_.u8() % fuzzinput::opCount);
    jniStart_ = jni_.calls().size();
    // Taken before the call, because initialize can change functionList; the checks below are
    // about the state the call started from.
    const bool bound = functionList != nullptr;
    // The current list and its holes are also read before the call. If the call fetches a new
    // list, the walk switches when it comes to that event.
    Walk w(hostile::events(), hostile::listIndex(functionList), hostile::holeMask(0), hostile::holeMask(1));
    std::ostringstream call;
    std::string outcome;
    hostile::beginOp(op);

    switch (code) {
      case Op::initialize: {
        call << "initialize()";
        const jlong result = Java_qorvex_Token_initialize(jni_.env(), nullptr, 0);
        const CK_RV expected = walkInitialize(w, started_);
        // Every code but CKR_OK gives -1, including the one that says the module was already
        // initialized.
        CHECK(w, result == (expected == CKR_OK ? 0 : -1), "initialize returned " + std::to_string(result));
        outcome = std::to_string(result);
        break;
      }
      case Op::getTokens: {
        call << "getTokens()";
        jintArray result = Java_qorvex_Token_getTokens(jni_.env(), nullptr);
        std::vector<jint> expected;
        // Without a bound library the expected list stays empty: getTokens is due to return an
        // array of length 0, not null.
        if (bound) expected = walkGetTokens(w);
        // Decided after the walk, since the module calls are due even when the array for the
        // result cannot be made.
        if (injected(fakejni::Fn::NewIntArray)) {
          CHECK(w, result == nullptr, "getTokens returned an array NewIntArray did not make");
        } else if (result == nullptr) {
          w.fail("getTokens returned null");
        } else {
          const std::vector<jint> got = jni_.ints(result);
          CHECK(w, got == expected, "getTokens returned " + std::to_string(got.size()) + " slots, expected " +
                                       std::to_string(expected.size()) + " (or other IDs)");
          // Remembered so that later calls can pick a slot exactly as Java received it.
          listed_ = got;
          outcome = std::to_string(got.size()) + " slots";
        }
        break;
      }
      case Op::isTokenPresent: {
        // This argument varies with the input but enters no expectation, so a library that let it
        // influence the call would fail a check.
        const jint unused = static_cast<jint>(program_.u32());
        const jint slot = slotArg();
        call << "isTokenPresent(" << unused << ", " << slot << ")";
        const jint result = Java_qorvex_Token_isTokenPresent(jni_.env(), nullptr, unused, slot);
        jint expected = -1;
        if (bound) {
          const Event& info = w.next(Fn::GetSlotInfo);
          if (w.real(info)) CHECK(w, info.slot == unsignedOf(slot), "C_GetSlotInfo of another slot");
          // 0 means present and -1 everything else: a refused call and a slot without a token give
          // the same answer.
          expected = info.rv == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0 ? 0 : -1;
        }
        CHECK(w, result == expected, "isTokenPresent returned " + std::to_string(result));
        outcome = std::to_string(result);
        break;
      }
      case Op::getTokenInfo: {
        const jint unused = static_cast<jint>(program_.u32());
        const jint slot = slotArg();
        std::vector<std::string> lacking;
        const std::uint8_t mask = program_.u8();
        const char* const names[] = {"readerName", "manufacturer", "serialNumber", "label"};
        for (int i = 0; i < 4; ++i) {
          // Bit 7 turns the omission on and bits 0 to 3 choose the fields. 0x85 leaves out
          // readerName and serialNumber, while 0x05 leaves out nothing, so about half of the masks
          // give a complete object.
          if (((mask >> i) & 1U) != 0 && (mask & 0x80U) != 0) lacking.push_back(names[i]);
        }
        call << "getTokenInfo(" << unused << ", " << slot << ") lacking " << lacking.size() << " fields";
        jobject token = jni_.newTokenObject(lacking);
        const jlong result = Java_qorvex_Token_getTokenInfo(jni_.env(), token, unused, slot);
        checkTokenInfo(w, bound, token, lacking, slot, result);
        outcome = std::to_string(result);
        break;
      }
      case Op::login: {
        const jint unused = static_cast<jint>(program_.u32());
        const jint slot = slotArg();
        const std::optional<JavaArray> pin = arrayArg();
        call << "login(" << unused << ", " << slot << ", " << (pin ? std::to_string(pin->content.size()) : "null") << ")";
        const jlong result = Java_qorvex_Token_login(jni_.env(), nullptr, unused, slot, pin ? pin->array : nullptr);
        // For an unbound library or a null PIN no walk is made. finish() below then reports any
        // module call at all, since none was matched.
        jlong expected = bound && pin ? walkLogin(w, unsignedOf(slot), pin->content) : -1;
        if (expected == anyStandIn) {
          CHECK(w, result > 0 && result < 0xFFFFFFFFLL && standIns().count(static_cast<CK_ULONG>(result)) == 0,
                "login returned " + std::to_string(result) + ", expected a stand-in that is neither live, 0 nor -1");
          expected = result;
          // Has to be entered before checkSessions runs, which uses the table to find the module's
          // session behind the value returned.
          standIns()[static_cast<CK_ULONG>(result)] = StandIn{pendingSession_, unsignedOf(slot)};
        }
        CHECK(w, result == expected, "login returned " + std::to_string(result) + ", expected " + std::to_string(expected));
        checkSessions(w, op, true, result >= 0 ? std::optional<jlong>(result) : std::nullopt);
        if (result >= 0) lastLogin_ = result;
        outcome = std::to_string(result);
        break;
      }
      case Op::logout: {
        const jint unused = static_cast<jint>(program_.u32());
        const jint session = sessionArg();
        call << "logout(" << unused << ", " << session << ")";
        const jint result = Java_qorvex_Token_logout(jni_.env(), nullptr, unused, session);
        jint expected = -1;
        if (bound) {
          // Resolved before the entry is erased below, as both module calls must carry the
          // module's own handle.
          const CK_SESSION_HANDLE target = moduleSessionOf(unsignedOf(session));
          const Event& out = w.next(Fn::Logout);
          if (w.real(out)) CHECK(w, out.session == target, "C_Logout on another session");
          // C_CloseSession is due whatever C_Logout answered, and it alone decides the result.
          const Event& close = w.next(Fn::CloseSession);
          if (w.real(close)) CHECK(w, close.session == target, "C_CloseSession on another session");
          expected = close.rv == CKR_OK ? 0 : -1;
          standIns().erase(unsignedOf(session));
        }
        CHECK(w, result == expected, "logout returned " + std::to_string(result));
        outcome = std::to_string(result);
        break;
      }
      case Op::sign:
      case Op::decrypt: {
        const bool signing = code == Op::sign;
        const jint unused = static_cast<jint>(program_.u32());
        const jint session = sessionArg();
        const std::optional<JavaArray> data = arrayArg();
        const jint keyIndex = indexArg();
        call << (signing ? "sign(" : "decrypt(") << unused << ", " << session << ", "
             << (data ? std::to_string(data->content.size()) : "null") << ", " << keyIndex << ")";
        jbyteArray result = (signing ? Java_qorvex_Token_sign : Java_qorvex_Token_decrypt)(
            jni_.env(), nullptr, unused, session, data ? data->array : nullptr, keyIndex);
        std::optional<Bytes> expected;
        // If the input bytes could not be borrowed, no module call is due; without a walk,
        // finish() reports every call that was made.
        if (bound && data && !injected(fakejni::Fn::GetByteArrayElements)) {
          expected =
              walkKeyOperation(w, signing, moduleSessionOf(unsignedOf(session)), data->content, unsignedOf(keyIndex));
        }
        checkBytes(w, signing ? "sign" : "decrypt", result, expected);
        outcome = result == nullptr ? "null" : std::to_string(jni_.bytes(result).size()) + " bytes";
        break;
      }
      case Op::getCert: {
        const jint session = sessionArg();
        const jint slot = slotArg();
        const jint keyIndex = indexArg();
        call << "getCert(" << session << ", " << slot << ", " << keyIndex << ")";
        jbyteArray result = Java_qorvex_Token_getCert(jni_.env(), nullptr, session, slot, keyIndex);
        std::optional<Bytes> expected;
        // The session goes in as Java gave it. It matters only if the module answers an open with
        // CKR_OK but writes no handle.
        if (bound) expected = walkGetCert(w, unsignedOf(session), unsignedOf(slot), unsignedOf(keyIndex));
        checkBytes(w, "getCert", result, expected);
        outcome = result == nullptr ? "null" : std::to_string(jni_.bytes(result).size()) + " bytes";
        // getCert hands no session to Java, so each one it opened must be closed by the time it
        // returns.
        checkSessions(w, op, false, std::nullopt);
        break;
      }
      case Op::failJni: {
        // fuzzinput::jniFailureCount must not exceed the number of entries here, because it bounds
        // the index.
        static const fakejni::Fn failing[] = {fakejni::Fn::NewByteArray, fakejni::Fn::NewIntArray,
                                              fakejni::Fn::NewStringUTF, fakejni::Fn::GetByteArrayElements,
                                              fakejni::Fn::GetObjectClass};
        const fakejni::Fn fn = failing[program_.u8() % fuzzinput::jniFailureCount];
        const int occurrence = 1 + program_.u8() % 3;
        call << "fail the " << occurrence << ". next " << fakejni::nameOf(fn);
        // Makes no Java call itself. The failure waits in jni_ until the chosen function has been
        // called that many times, which can be several Java calls later.
        jni_.failCall(fn, occurrence);
        break;
      }
    }
    if (code != Op::failJni && code != Op::initialize && !bound) {
      CHECK(w, hostile::events().empty(), "an unbound library called the module");
    }
    if (code != Op::failJni) w.finish();
    CHECK(w, jni_.outstandingBorrows() == 0, "borrowed array elements not released");
    CHECK(w, jni_.violations().empty(), "fake JNIEnv saw misuse");
    CHECK(w, hostile::problems().empty(), "the module saw misuse");
    CHECK(w, functionList == hostile::expectedList(), "the library holds another function list than the last one handed out");
    // login and getCert are the two calls that may open sessions, and checkSessions has looked at
    // theirs already.
    if (code != Op::login && code != Op::getCert) {
      bool opened = false;
      for (const auto& record : hostile::sessions()) opened = opened || record.openedInOp == op;
      CHECK(w, !opened, "a session was opened");
    }
    // report() does not return, so what follows runs only for a call that passed every check.
    if (!w.failures().empty()) report(op, call.str(), w);
    if (tracing) {
      std::fprintf(stderr, "  %s -> %s (%zu module calls)\n", call.str().c_str(), outcome.c_str(),
                   hostile::events().size());
    }
    // The VM would now throw what a failed JNI call left pending.
    jni_.clearException();
  }

  std::vector<jint> walkGetTokens(Walk& w) {
    std::vector<CK_SLOT_ID> slots;
    for (int attempt = 0; attempt < slotListAttempts; ++attempt) {
      const Event& count = w.next(Fn::GetSlotList);
      if (w.real(count)) CHECK(w, count.listNull, "first C_GetSlotList with a list");
      // Leaves slots empty, so a refused count and a count over the limit both lead to an empty
      // array without any C_GetSlotInfo.
      if (count.rv != CKR_OK) break;
      if (count.claimed > maxSlotCount) break;
      const Event& list = w.next(Fn::GetSlotList);
      if (w.real(list)) {
        CHECK(w, !list.listNull && list.capacity == count.claimed,
                "second C_GetSlotList does not offer room for the count reported: " + describe(list));
      }
      // The module says the list grew between the two calls, so the count is asked for again
      // instead of the old one being reused.
      if (list.rv == CKR_BUFFER_TOO_SMALL) continue;
      if (list.rv != CKR_OK) break;
      slots = list.values;
      break;
    }
    std::vector<jint> present;
    for (CK_SLOT_ID id : slots) {
      const Event& info = w.next(Fn::GetSlotInfo);
      if (w.real(info)) CHECK(w, info.slot == id, "C_GetSlotInfo of " + hex(info.slot) + ", listed " + hex(id));
      // C_GetSlotInfo is due for every listed slot, but an ID wider than 32 bits is left out of
      // the result: 0x100000001 would reach Java as slot 1, which is a different slot.
      if (info.rv == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0 && id <= 0xFFFFFFFFUL) present.push_back(low32(id));
    }
    return present;
  }

  void checkTokenInfo(Walk& w, bool bound, jobject token, const std::vector<std::string>& lacking, jint slot,
                      jlong result) {
    const char* const names[] = {"readerName", "manufacturer", "serialNumber", "label"};
    auto lacks = [&](const char* name) {
      for (const auto& l : lacking) {
        if (l == name) return true;
      }
      return false;
    };
    // A field the object lacks counts as not written, without asking the fake for it.
    auto writes = [&](int field) { return lacks(names[field]) ? 0 : jni_.fieldWrites(token, names[field]); };
    if (!bound) {
      CHECK(w, result == -1, "unbound getTokenInfo returned " + std::to_string(result));
      // The token object must stay untouched, so not even the lookup of its class is due.
      CHECK(w, jni_.calls().size() == jniStart_, "unbound getTokenInfo made JNI calls");
      return;
    }
    const Event& info = w.next(Fn::GetSlotInfo);
    if (w.real(info)) CHECK(w, info.slot == unsignedOf(slot), "C_GetSlotInfo of another slot");
    if (info.rv != CKR_OK || (info.flags & CKF_TOKEN_PRESENT) == 0) {
      CHECK(w, result == -1, "getTokenInfo on a slot without a token returned " + std::to_string(result));
      CHECK(w, jni_.calls().size() == jniStart_, "getTokenInfo made JNI calls for a slot without a token");
      return;
    }
    std::array<std::string, 4> texts;
    // The reader name comes from C_GetSlotInfo, the other three texts from C_GetTokenInfo.
    texts[0] = info.texts[0];
    // Number of leading fields the library really wrote. A missing field or a failed JNI call can
    // stop it anywhere, so the walk follows the writes seen and then checks that they fit. If
    // serialNumber is missing, readerName and manufacturer give 2, label must have no write, and
    // the result must be -1.
    int written = 0;
    if (writes(0) == 1) {
      written = 1;
      // Due only once the reader name is in the object; if that write failed, the library must
      // stop before this call.
      const Event& tokenInfo = w.next(Fn::GetTokenInfo);
      if (w.real(tokenInfo)) CHECK(w, tokenInfo.slot == unsignedOf(slot), "C_GetTokenInfo of another slot");
      if (tokenInfo.rv == CKR_OK) {
        for (int i = 1; i < 4; ++i) texts[static_cast<std::size_t>(i)] = tokenInfo.texts[static_cast<std::size_t>(i)];
        while (written < 4 && writes(written) == 1) ++written;
      }
    }
    for (int i = 0; i < 4; ++i) {
      const int count = writes(i);
      if (i < written) {
        const std::optional<std::string> text = jni_.fieldText(token, names[i]);
        CHECK(w, text && *text == texts[static_cast<std::size_t>(i)],
                std::string(names[i]) + " is not the module's text");
      } else {
        // A field written twice is caught here as well, because the count above goes on only over
        // fields with exactly one write.
        CHECK(w, count == 0, std::string(names[i]) + " written after an earlier step failed");
      }
    }
    CHECK(w, result == (written == 4 ? 0 : -1), "getTokenInfo returned " + std::to_string(result) + " with " +
                                                    std::to_string(written) + " fields written");
  }

  jlong walkLogin(Walk& w, CK_SLOT_ID slot, const Bytes& pin) {
    // The call is due, but login goes on to open a session whatever it answers.
    const Event& tokenInfo = w.next(Fn::GetTokenInfo);
    if (w.real(tokenInfo)) CHECK(w, tokenInfo.slot == slot, "C_GetTokenInfo of another slot");
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    const Event& open = w.next(Fn::OpenSession);
    if (w.real(open)) CHECK(w, open.slot == slot, "C_OpenSession on another slot");
    // The handle is taken whenever the module wrote one, even with an error code, because the
    // library passes the same variable to the second open.
    if (open.wrote) session = open.session;
    if (open.rv != CKR_OK) {
      // The outcome of the start is not looked at: the second open follows in any case, and also
      // when the module was started before.
      if (!started_) walkInitialize(w, started_);
      const Event& again = w.next(Fn::OpenSession);
      if (w.real(again)) CHECK(w, again.slot == slot, "second C_OpenSession on another slot");
      if (again.wrote) session = again.session;
      // No close is due here, since neither open succeeded, even if a handle was written.
      if (again.rv != CKR_OK) return -1;
    }
    // The way out for each failure after a successful open: the session must be closed again
    // before login returns -1, or it would stay open with nobody holding its handle.
    auto closed = [&]() -> jlong {
      const Event& close = w.next(Fn::CloseSession);
      if (w.real(close)) CHECK(w, close.session == session, "login closed " + hex(close.session) + ", opened " + hex(session));
      return -1;
    };
    // A handle that cannot go to Java as it is gets a stand-in, if one is free, before the PIN.
    for (auto entry = standIns().begin(); entry != standIns().end();) {
      entry = entry->second.session == session ? standIns().erase(entry) : std::next(entry);
    }
    const bool standsIn = session > 0xFFFFFFFFUL || standIns().count(session) != 0;
    // With no place free the login is refused before C_Login, so the PIN is not sent for a session
    // that could not be handed out.
    if (standsIn && standIns().size() >= standInCapacity) return closed();
    // The PIN bytes could not be borrowed, so C_Login is not due, but closing the session is.
    if (injected(fakejni::Fn::GetByteArrayElements)) return closed();
    const Event& login = w.next(Fn::Login);
    if (w.real(login)) {
      CHECK(w, login.session == session, "C_Login on another session");
      CHECK(w, login.input == pin, "C_Login got other PIN bytes than the Java array's");
    }
    if (login.rv != CKR_OK) return closed();
    pendingSession_ = session;
    // Widened without a sign: handle 0x80000001 is returned as 2147483649. Results of real
    // sessions are thus not negative, which leaves -1 for failure and -2 for the marker.
    return standsIn ? anyStandIn : static_cast<jlong>(static_cast<std::uint32_t>(session));
  }

  std::optional<Bytes> walkKeyOperation(Walk& w, bool signing, CK_SESSION_HANDLE session, const Bytes& data,
                                        CK_ULONG keyIndex) {
    const std::vector<CK_OBJECT_HANDLE> keys = walkSearch(w, session, rsaKeyTemplate(CKO_PRIVATE_KEY));
    // The search has been finished by now, so nothing has to be undone before null is returned.
    if (keyIndex >= keys.size()) return std::nullopt;
    const Event& init = w.next(signing ? Fn::SignInit : Fn::DecryptInit);
    if (w.real(init)) {
      CHECK(w, init.session == session, "operation started on another session");
      CHECK(w, init.object == keys[keyIndex], "operation started with key " + hex(init.object) + ", not the key at index " +
                                                 std::to_string(keyIndex));
    }
    if (init.rv != CKR_OK) return std::nullopt;
    const Event& run = w.next(signing ? Fn::Sign : Fn::Decrypt);
    if (w.real(run)) {
      CHECK(w, run.session == session, "operation run on another session");
      CHECK(w, run.input == data, "the module got other input bytes than the Java array's");
      // The library must announce its whole output area and pass a real pointer, as there is no
      // separate call that asks for the length.
      CHECK(w, !run.listNull && run.capacity == keyOperationCapacity,
              "output capacity announced is " + std::to_string(run.capacity) + ", not the whole area");
    }
    // A module can answer CKR_OK and claim more bytes than it was offered. Such a length must not
    // be used to copy the output, so null is due.
    if (run.rv != CKR_OK || run.claimed > keyOperationCapacity) return std::nullopt;
    if (injected(fakejni::Fn::NewByteArray)) return std::nullopt;
    return run.output;
  }

  std::optional<Bytes> walkGetCert(Walk& w, CK_SESSION_HANDLE session, CK_SLOT_ID slot, CK_ULONG keyIndex) {
    const Event& open = w.next(Fn::OpenSession);
    if (w.real(open)) CHECK(w, open.slot == slot, "C_OpenSession on another slot");
    // Replaces the value from Java as soon as the module writes a handle, also when the open
    // failed.
    if (open.wrote) session = open.session;
    if (open.rv != CKR_OK) {
      // A refused open makes the library close all sessions of the slot and try once more,
      // whatever the answer to the closing is.
      const Event& all = w.next(Fn::CloseAllSessions);
      if (w.real(all)) CHECK(w, all.slot == slot, "C_CloseAllSessions on another slot");
      if (all.rv == CKR_OK) {
        for (auto entry = standIns().begin(); entry != standIns().end();) {
          entry = entry->second.slot == slot ? standIns().erase(entry) : std::next(entry);
        }
      }
      const Event& again = w.next(Fn::OpenSession);
      if (w.real(again)) CHECK(w, again.slot == slot, "second C_OpenSession on another slot");
      if (again.wrote) session = again.session;
      if (again.rv != CKR_OK) return std::nullopt;
    }
    std::optional<Bytes> result = readCertificate(w, session, keyIndex);
    // Due after every outcome of the reading, whether no key was found, a length was refused or
    // the Java array could not be made.
    const Event& close = w.next(Fn::CloseSession);
    if (w.real(close)) CHECK(w, close.session == session, "getCert closed " + hex(close.session) + ", opened " + hex(session));
    return result;
  }

  std::optional<Bytes> readCertificate(Walk& w, CK_SESSION_HANDLE session, CK_ULONG keyIndex) {
    Bytes id;
    if (walkKeyId(w, session, keyIndex, id) != CKR_OK) return std::nullopt;
    // The certificate is found by the ID of the public key at the index, so both searches have to
    // agree on the exact ID bytes.
    const std::vector<CK_OBJECT_HANDLE> found =
        walkSearch(w, session, {{CKA_CLASS, ulongBytes(CKO_CERTIFICATE)}, {CKA_ID, id}});
    // The search can store up to its full capacity, but only the first certificate is used.
    if (found.empty()) return std::nullopt;
    const Event& query = w.next(Fn::GetAttributeValue);
    if (query.rv != CKR_OK || !w.real(query)) return std::nullopt;
    // One query asks for both lengths, the ID first and the value second; the code below relies on
    // these positions.
    const bool shape = query.object == found[0] && query.attributes.size() == 2 && query.attributes[0].type == CKA_ID &&
                       query.attributes[1].type == CKA_VALUE && query.attributes[0].valueNull &&
                       query.attributes[1].valueNull;
    CHECK(w, shape, "certificate length query is not of the first certificate found: " + describe(query));
    if (!shape) return std::nullopt;
    const CK_ULONG idLength = query.attributes[0].reported;
    const CK_ULONG valueLength = query.attributes[1].reported;
    // Checked before any block is offered, so an enormous or unavailable length ends without a
    // second call. This is also the limit of what a Java array could hold.
    if (idLength > largestJavaArray || valueLength > largestJavaArray) return std::nullopt;
    const Event& read = w.next(Fn::GetAttributeValue);
    if (read.rv != CKR_OK || !w.real(read)) return std::nullopt;
    const bool readShape = read.object == found[0] && read.attributes.size() == 2 &&
                           !read.attributes[0].valueNull && !read.attributes[1].valueNull &&
                           read.attributes[0].capacity == idLength && read.attributes[1].capacity == valueLength;
    CHECK(w, readShape, "certificate read does not offer blocks of exactly the lengths reported: " + describe(read));
    if (!readShape) return std::nullopt;
    // The module may report a longer value than the block it was given. Only the first valueLength
    // bytes could exist, so null is due.
    if (read.attributes[1].reported > valueLength) return std::nullopt;
    if (injected(fakejni::Fn::NewByteArray)) return std::nullopt;
    return read.attributes[1].bytes;
  }

  // Tells null from an empty array: an expected value of zero bytes still calls for an array, of
  // length 0.
  void checkBytes(Walk& w, const char* what, jbyteArray result, const std::optional<Bytes>& expected) {
    if (!expected) {
      CHECK(w, result == nullptr, std::string(what) + " returned an array where null was due");
      return;
    }
    if (result == nullptr) {
      w.fail(std::string(what) + " returned null where " + std::to_string(expected->size()) + " bytes were due");
      return;
    }
    const std::vector<std::uint8_t> got = jni_.bytes(result);
    CHECK(w, Bytes(got.begin(), got.end()) == *expected,
            std::string(what) + " returned " + std::to_string(got.size()) + " bytes that are not the module's " +
                std::to_string(expected->size()));
  }

  // Sessions a getCert or a login opened: all closed, except the one a login
  // hands out; and nothing closed that the call did not open.
  void checkSessions(Walk& w, int op, bool isLogin, std::optional<jlong> handedOut) {
    // Through a hole in the list the library cannot close anything.
    const int list = hostile::listIndex(functionList);
    // Looks at the list held after the call, because a login may have fetched a new one on its
    // way.
    const bool cannotClose =
        list >= 0 && ((hostile::holeMask(list) >> (static_cast<unsigned>(Fn::CloseSession) - 1)) & 1U) != 0;
    std::vector<CK_SESSION_HANDLE> opened;
    int stillOpen = 0;
    for (const auto& record : hostile::sessions()) {
      if (record.openedInOp != op) continue;
      opened.push_back(record.handle);
      const bool keeps = handedOut && !record.closeRequested &&
                         moduleSessionOf(static_cast<CK_ULONG>(*handedOut)) == record.handle;
      if (keeps) {
        ++stillOpen;
      } else if (!cannotClose && (!record.closeRequested || record.closedInOp != op)) {
        // The close must have happened within the same Java call; one that comes later does not
        // count.
        w.fail(std::string(isLogin ? "login" : "getCert") + " left session " + hex(record.handle) + " open");
      }
    }
    // None means the value belongs to no session of this login, and more than one that the module
    // gave the same handle twice in this call.
    if (handedOut) CHECK(w, stillOpen == 1, "login handed out a handle of no session it opened");
    // Checks the other direction, that no foreign session was closed. C_CloseAllSessions is a
    // different call and is not judged here, as getCert may make it.
    for (const Event& e : hostile::events()) {
      if (e.fn != Fn::CloseSession) continue;
      bool ours = false;
      for (CK_SESSION_HANDLE h : opened) ours = ours || h == e.session;
      CHECK(w, ours, std::string(isLogin ? "login" : "getCert") + " closed session " + hex(e.session) +
                        ", which it did not open");
    }
  }

  // Ends the process, so the logs it prints are still those of the Java call that failed.
  [[noreturn]] void report(int op, const std::string& call, const Walk& w) {
    std::fprintf(stderr, "\n==== token fuzzer: check failed at Java call #%d: %s\n", op + 1, call.c_str());
    for (const std::string& f : w.failures()) std::fprintf(stderr, "  - %s\n", f.c_str());
    for (const std::string& p : hostile::problems()) std::fprintf(stderr, "  module: %s\n", p.c_str());
    std::fprintf(stderr, "module calls:\n");
    for (const Event& e : hostile::events()) std::fprintf(stderr, "  %s\n", describe(e).c_str());
    std::fprintf(stderr, "%s", jni_.report().c_str());
    std::fflush(stderr);
    std::abort();
  }

  fuzzinput::Stream& program_;
  // Lives as long as the Run, so a failure ordered by failJni can strike in a later Java call,
  // while none reaches the next input.
  fakejni::FakeJni jni_;
  std::size_t jniStart_ = 0;
  jlong lastLogin_ = -1;
  // walkLogin's answer when the login is due to return a stand-in of pendingSession_.
  static constexpr jlong anyStandIn = -2;
  // Meaningful only right after walkLogin has returned anyStandIn.
  CK_SESSION_HANDLE pendingSession_ = CK_INVALID_HANDLE;
  std::vector<jint> listed_;
  // Whether a C_Initialize of this input has answered CKR_OK or 0x191, as the library keeps it.
  bool started_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The library's own lines would drown libFuzzer's; KELVANE_FUZZ_STDOUT keeps them.
  if (std::getenv("KELVANE_FUZZ_STDOUT") == nullptr && std::freopen("/dev/null", "w", stdout) == nullptr) {
    // The fuzzer goes on without the redirection; only the failure to get it is reported.
    std::perror("token fuzzer: /dev/null");
  }
  tracing = std::getenv("KELVANE_FUZZ_TRACE") != nullptr;
  // The handle is not closed, so the module checked here stays loaded for the life of the process.
  void* module = dlopen(moduleFileName, RTLD_NOW | RTLD_LOCAL);
  // Without the marker another module of the same name would answer, and every walk would compare
  // against an empty log; stopping before the first input makes that plain.
  if (module == nullptr || dlsym(module, "kelvaneHostileShim") == nullptr) {
    std::fprintf(stderr, "token fuzzer: %s found is not the hostile module's: %s\n", moduleFileName,
                 module == nullptr ? dlerror() : "no marker");
    std::exit(1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzinput::Sections sections(data, size);
  // An input without a model section runs against the default model, so that all its effect lies
  // in the program.
  hostile::Model model = sections.hasModel ? hostile::readModel(sections.model) : hostile::defaultModel();
  hostile::reset(std::move(model), sections);
  // Each input starts with a library that no initialize has reached.
  functionList = nullptr;
  // These are globals of the library and outlive an input. Left as they were, the result would
  // depend on the inputs run before, and a crash could not be repeated from its input alone. They
  // must also match the fresh Run, whose started_ begins as false.
  moduleStarted = false;
  forgetAllSessions();
  standIns().clear();
  Run(sections).all();
  return 0;
}
