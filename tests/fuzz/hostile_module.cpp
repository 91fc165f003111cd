/*
 * Acts as an in-process PKCS #11 module whose behaviour is steered by fuzz input, so that a
 * library calling it can be held against a record of what it was told. An entry typically logs an
 * Event, checks its arguments and reports misuse through problem, then draws an Answer from the
 * stream kept for its function: a zero mode byte gives the conduct of a plain module over the
 * Model, any other picks a result and decides whether outputs are written or made up. Everything
 * lives in one State, which reset must set up before the first call. beginOp starts each
 * operation's event log, and the accessors at the end expose what happened.
 */
#include "hostile_module.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "cryptoki/cryptoki_binding.h"

namespace hostile {
namespace {

using fuzzinput::Stream;

// The module's idea of one open session. findObjectsInit fills matches, findObjects hands them out
// from nextMatch on, and findObjectsFinal only drops findActive.
struct Session {
  CK_SESSION_HANDLE handle = 0;
  CK_SLOT_ID slot = 0;
  bool findActive = false;
  std::vector<CK_OBJECT_HANDLE> matches;
  std::size_t nextMatch = 0;
};

// All that the entries share. The two session lists differ on purpose: open loses a session when
// it is closed, while records keeps it, marked, until the next reset.
struct State {
  Model model;
  Stream* answers = nullptr;  // fnCount streams, owned by the caller of reset
  bool initialized = false;
  // Being part of the static State, both tables keep their addresses across resets, and those
  // addresses are what identify a list in listIndex and in Through.
  CK_FUNCTION_LIST lists[2]{};
  CK_FUNCTION_LIST_PTR expected = nullptr;
  std::vector<Session> open;  // the module's own view
  std::vector<SessionRecord> records;
  // Goes up only when a handle is really handed out, so truthful handles run 1, 2, 3 and on. A
  // made-up handle from anyHandle may equal one of them.
  CK_SESSION_HANDLE nextSession = 1;
  std::vector<Event> events;
  std::vector<std::string> problems;
  // Number given by beginOp, stamped on a session record when it is opened and again when its
  // close is first asked for.
  int op = -1;
};

// The entries are plain C functions with no context argument, so they can reach their data only
// through a global such as this one.
State& state() {
  static State s;
  return s;
}

// Keeps the first 20 reports and drops later ones, so a fault repeated in a loop neither fills
// memory nor pushes out the earliest report.
void problem(const std::string& what) {
  if (state().problems.size() < 20) state().problems.push_back(what);
}

// One call's answer: its mode byte, then whatever the call draws.
struct Answer {
  // The function's own stream. Whatever an entry draws after the mode byte and the result
  // continues here, so the order of draws is part of the input format.
  Stream& in;
  bool behaves;
  CK_RV rv = CKR_OK;
  bool writeOnFailure = false;
  bool lie = false;

  // Mode 0 draws nothing more and leaves rv at CKR_OK for the entry to replace. Otherwise the
  // result bits pick a raw 32-bit value, a raw 64-bit value or a table entry. A raw value of 0 is
  // CKR_OK, so a module that does not behave can still report success.
  Answer(Fn fn, std::uint8_t mode) : in(state().answers[static_cast<std::size_t>(fn)]), behaves(mode == 0) {
    if (behaves) return;
    const std::uint8_t index = mode & fuzzinput::resultBits;
    if (index == fuzzinput::rawResult32) {
      rv = in.u32();
    } else if (index == fuzzinput::rawResult64) {
      rv = static_cast<CK_RV>(in.u64());
    } else {
      rv = fuzzinput::resultTable[index];
    }
    writeOnFailure = (mode & fuzzinput::writesOnFailure) != 0;
    lie = (mode & fuzzinput::lies) != 0;
  }
  // Whether the outputs get written: on success, or when told to anyway.
  bool writes(CK_RV result) const { return result == CKR_OK || writeOnFailure; }
};

// Takes one mode byte per answered call. Entries that refuse their arguments return before coming
// here, so a refused call uses up none of the stream.
Answer answer(Fn fn) {
  Stream& in = state().answers[static_cast<std::size_t>(fn)];
  return Answer(fn, in.u8());
}

// The reference points into the events vector and dies with the next push_back or clear. That
// holds because an entry logs once, at its start, and beginOp runs between calls.
Event& log(Fn fn) {
  state().events.push_back(Event{});
  state().events.back().fn = fn;
  return state().events.back();
}

// A length or count as a hostile module reports it.
CK_ULONG anyLength(Stream& in) {
  // Favours the values where checks tend to go wrong: either side of 100 and of 1000, and the
  // edges of signed and unsigned 32 bits. 0x100000000, for one, turns into 0 if it is cut to 32
  // bits.
  switch (in.u8() % 16) {
    case 0: return in.u8();
    case 1: return in.u16();
    case 2: return 0;
    case 3: return 1;
    case 4: return 99;
    case 5: return 100;
    case 6: return 101;
    case 7: return 999;
    case 8: return 1000;
    case 9: return 1001;
    case 10: return 0x7FFFFFFFUL;
    case 11: return 0x80000000UL;
    case 12: return 0xFFFFFFFFUL;
    case 13: return CK_UNAVAILABLE_INFORMATION;
    case 14: return 0x100000000UL;
    default: return static_cast<CK_ULONG>(in.u64());
  }
}

// A length reported for an attribute the library then allocates: lengths it
// would accept stay small, so that a run stays within memory; the ones it
// must refuse keep their full range.
CK_ULONG allocationLength(Stream& in) {
  CK_ULONG length = anyLength(in);
  // Only the middle range is folded, into 0x10000 to 0x100FF: 0x12345678 becomes 0x10078, while
  // 0x80000000 passes through unchanged.
  if (length > 0x10000UL && length <= 0x7FFFFFFFUL) length = 0x10000UL + (length & 0xFF);
  return length;
}

// Mixes handles that can be real with ones that test their width. Case 0 gives 1 to 256, which
// overlaps the session handles counted up from 1; case 4 gives values such as 0x100000005, which
// looks like 5 once cut to 32 bits.
CK_ULONG anyHandle(Stream& in) {
  switch (in.u8() % 8) {
    case 0: return CK_ULONG{in.u8()} + 1;
    case 1: {
      const std::size_t count = state().model.objects.size();
      // With no objects the index byte is not drawn, which avoids a modulus by zero, and the
      // handle returned names nothing in the model.
      return firstObjectHandle + (count == 0 ? 0 : in.u8() % count);
    }
    case 2: return 0;
    case 3: return 0x80000000UL | in.u8();
    case 4: return 0x100000000UL | in.u8();
    case 5: return 0xFFFFFFFFUL;
    case 6: return in.u32();
    default: return static_cast<CK_ULONG>(in.u64());
  }
}

CK_SLOT_ID anySlot(Stream& in) {
  switch (in.u8() % 6) {
    case 0: {
      const auto& slots = state().model.slots;
      // An empty model yields slot 0 without drawing a byte, since the modulus needs at least one
      // slot.
      return slots.empty() ? 0 : slots[in.u8() % slots.size()].id;
    }
    case 1: return in.u8();
    case 2: return 0x80000000UL | in.u8();
    case 3: return 0x100000000UL | in.u8();
    case 4: return in.u32();
    default: return static_cast<CK_SLOT_ID>(in.u64());
  }
}

// Bytes as a hostile module makes them up: up to 255 taken from the answers
// (zero bytes and all), the rest a pattern seeded from them.
Bytes anyBytes(Stream& in, std::size_t length) {
  Bytes out(length);
  // The top bit says whether a count byte and raw bytes follow, the low seven bits seed the
  // pattern. A value of any length therefore costs at most 257 bytes of input: mode, count and 255
  // raw bytes. Even a length of 0 takes the mode byte.
  const std::uint8_t mode = in.u8();
  std::size_t raw = 0;
  if ((mode & 0x80) != 0) raw = std::min<std::size_t>(length, in.u8());
  for (std::size_t i = 0; i < raw; ++i) out[i] = in.u8();
  // Uses the absolute index, so the pattern does not restart after the raw part. With mode 0x05
  // and no raw bytes, byte 0 is 5 ^ 13 = 8 and byte 1 is 5 ^ 180 = 177.
  for (std::size_t i = raw; i < length; ++i) out[i] = static_cast<unsigned char>((mode & 0x7F) ^ (i * 167 + 13));
  return out;
}

// What a caller's buffer of `capacity` gets from a value of `value`: the value,
// cut at the capacity, then a pattern if the module claims more than it has.
Bytes fitted(const Bytes& value, CK_ULONG claimed, CK_ULONG capacity) {
  // Never exceeds the capacity, which is what lets callers copy the result straight into the
  // library's buffer. A 3-byte value with 10 claimed and room for 5 gives the 3 bytes, then 3 * 31
  // + 7 = 100 and 4 * 31 + 7 = 131.
  const CK_ULONG count = std::min(claimed, capacity);
  Bytes out(count);
  for (CK_ULONG i = 0; i < count; ++i) out[i] = i < value.size() ? value[i] : static_cast<unsigned char>(i * 31 + 7);
  return out;
}

// The bytes NewStringUTF must get for a fixed-width field: the field read as
// UTF-8 up to a zero byte or its end, each well-formed character kept (one
// above U+FFFF as two surrogates), each maximal part of an ill-formed sequence
// (the longest start of a well-formed one, or else a single byte) turned into
// U+FFFD, all written as modified UTF-8.
struct ByteRange {
  // Both ends are inclusive.
  unsigned char low, high;
};
// The well-formed sequences, by their lead byte: the ranges of the bytes after it.
std::vector<ByteRange> followersOf(unsigned char lead) {
  // The first follower is narrowed for four leads: after E0 and F0 to shut out overlong forms,
  // after ED to shut out surrogates, after F4 to stop at U+10FFFF. Later followers take the full
  // range.
  const ByteRange any{0x80, 0xBF};
  if (lead >= 0xC2 && lead <= 0xDF) return {any};
  if (lead == 0xE0) return {{0xA0, 0xBF}, any};
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return {any, any};
  if (lead == 0xED) return {{0x80, 0x9F}, any};
  if (lead == 0xF0) return {{0x90, 0xBF}, any, any};
  if (lead >= 0xF1 && lead <= 0xF3) return {any, any, any};
  if (lead == 0xF4) return {{0x80, 0x8F}, any, any};
  // Bytes that cannot start a multi-byte sequence, such as stray followers 0x80 to 0xBF, C0, C1
  // and F5 upwards. javaText turns each of them into one U+FFFD.
  return {};
}

// Writes one UTF-16 unit, at most 0xFFFF, as one to three bytes: 0xE9 gives C3 A9 and 0xFFFD gives
// EF BF BD. Modified UTF-8 has a two-byte form for zero, which is not needed here because javaText
// stops at a zero byte.
void appendUnit(std::string& out, std::uint32_t unit) {
  if (unit <= 0x7F) {
    out += static_cast<char>(unit);
  } else if (unit <= 0x7FF) {
    out += static_cast<char>(0xC0 + unit / 64);
    out += static_cast<char>(0x80 + unit % 64);
  } else {
    out += static_cast<char>(0xE0 + unit / 4096);
    out += static_cast<char>(0x80 + unit / 64 % 64);
    out += static_cast<char>(0x80 + unit % 64);
  }
}

template <std::size_t N>
std::string javaText(const unsigned char (&field)[N]) {
  // These fields need not hold a terminator, so the array size bounds the scan as well. Trailing
  // spaces count as text and are kept.
  std::size_t end = 0;
  while (end < N && field[end] != 0) ++end;
  std::string out;
  std::size_t at = 0;
  while (at < end) {
    const unsigned char lead = field[at];
    if (lead <= 0x7F) {
      out += static_cast<char>(lead);
      ++at;
      continue;
    }
    const std::vector<ByteRange> followers = followersOf(lead);
    std::size_t matched = 0;
    // Stops at the first byte outside its range and at the end of the text, so a sequence cut off
    // by the field's end counts as ill-formed.
    while (matched < followers.size() && at + 1 + matched < end &&
           field[at + 1 + matched] >= followers[matched].low && field[at + 1 + matched] <= followers[matched].high) {
      ++matched;
    }
    // The test for empty is needed on its own, since 0 < 0 would let a byte that cannot lead pass
    // as complete. For E2 82 41, one follower matches, so a single U+FFFD replaces two bytes and
    // 41 is read next as a letter.
    if (followers.empty() || matched < followers.size()) {
      appendUnit(out, 0xFFFD);
      at += 1 + matched;
      continue;
    }
    const std::size_t length = 1 + followers.size();
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // F0 9F 98 80 starts from 0 and goes through 31 and 2008 to 0x1F600.
    std::uint32_t character = lead & (0xFFu >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) character = character * 64 + (field[at + i] & 0x3Fu);
    at += length;
    if (character >= 0x10000) {
      // Each surrogate becomes three bytes of its own, six in all. 0x1F600 less 0x10000 is 62976,
      // which is 61 * 1024 + 512, so the units are D83D and DE00.
      appendUnit(out, 0xD800 + (character - 0x10000) / 1024);
      appendUnit(out, 0xDC00 + (character - 0x10000) % 1024);
    } else {
      appendUnit(out, character);
    }
  }
  return out;
}

template <std::size_t N>
void padded(unsigned char (&field)[N], const std::string& text) {
  // PKCS #11 text fields are filled up with spaces and carry no terminator. Text longer than the
  // field is cut at N.
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

template <std::size_t N>
void fieldFrom(unsigned char (&field)[N], Stream& in) {
  // The result may hold zero bytes and broken UTF-8 anywhere, which is the input javaText has to
  // cope with.
  const Bytes bytes = anyBytes(in, N);
  std::memcpy(field, bytes.data(), N);
}

// Native byte order and the full width of CK_ULONG, the form such an attribute has in a caller's
// template. findObjectsInit compares these bytes exactly, so a value of another width never
// matches.
Bytes ulongBytes(CK_ULONG value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// A model read from input may repeat a slot ID; the first one then answers for all of them.
const SlotModel* findSlot(CK_SLOT_ID id) {
  for (const SlotModel& slot : state().model.slots) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

// Returns the oldest open session of that handle. The pointer goes into the open vector, so it
// must not be used after a session has been added or removed.
Session* findSession(CK_SESSION_HANDLE handle) {
  for (Session& session : state().open) {
    if (session.handle == handle) return &session;
  }
  return nullptr;
}

const ObjectModel* findObject(CK_OBJECT_HANDLE handle) {
  const auto& objects = state().model.objects;
  // Object handles are the index plus firstObjectHandle. The first test has to come before the
  // subtraction, which is unsigned and would wrap for a smaller handle.
  if (handle < firstObjectHandle || handle - firstObjectHandle >= objects.size()) return nullptr;
  return &objects[handle - firstObjectHandle];
}

// No value means the object lacks the attribute, which is not the same as an attribute of length
// zero. getAttributeValue reports the first as unavailable, and findObjectsInit counts it as no
// match.
std::optional<Bytes> attributeOf(const ObjectModel& object, CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS: return ulongBytes(object.objectClass);
    case CKA_KEY_TYPE:
      // A stored keyType or value that does not suit the class is hidden rather than rejected, so
      // the model may carry both for every object.
      if (object.objectClass == CKO_CERTIFICATE) return std::nullopt;
      return ulongBytes(object.keyType);
    case CKA_ID: return object.id;
    case CKA_VALUE:
      if (object.objectClass != CKO_CERTIFICATE) return std::nullopt;
      return object.value;
    default: return std::nullopt;
  }
}

// Adds the session to both lists together, its record not yet closed. The slot is the one the
// library asked for, whether or not the model has it.
void openSession(CK_SESSION_HANDLE handle, CK_SLOT_ID slot) {
  State& s = state();
  Session session;
  session.handle = handle;
  session.slot = slot;
  s.open.push_back(session);
  s.records.push_back(SessionRecord{handle, slot, s.op, false, -1});
}

void requestClose(SessionRecord& record) {
  // Keeps the operation of the first request: closeAllSessions also visits records that
  // closeSessionEntry has already marked.
  if (record.closeRequested) return;
  record.closeRequested = true;
  record.closedInOp = state().op;
}

// ---- The entries. Each one logs its call, checks what the library passed,
// and answers.

CK_RV initialize(CK_VOID_PTR args) {
  Event& e = log(Fn::Initialize);
  if (args != nullptr) problem("C_Initialize with arguments");
  Answer a = answer(Fn::Initialize);
  State& s = state();
  if (a.behaves) {
    e.rv = s.initialized ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
  } else {
    e.rv = a.rv;
  }
  // Follows the result reported, so a made-up CKR_OK counts as well. Only this entry reads the
  // flag; the others answer whether or not it is set.
  if (e.rv == CKR_OK) s.initialized = true;
  return e.rv;
}

// Has no Fn of its own, so it neither logs an event nor draws an answer. The report is the only
// trace of the call.
CK_RV finalize(CK_VOID_PTR) {
  problem("C_Finalize called: the module is never finalised");
  return CKR_FUNCTION_FAILED;
}

CK_RV getInfo(CK_INFO_PTR info) {
  Event& e = log(Fn::GetInfo);
  if (info == nullptr) {
    problem("C_GetInfo without a record");
    return CKR_ARGUMENTS_BAD;
  }
  Answer a = answer(Fn::GetInfo);
  // There is nothing in the model to check, so the answer's own result stands, CKR_OK for a module
  // that behaves.
  e.rv = a.rv;
  if (!a.writes(e.rv)) return e.rv;
  e.wrote = true;
  if (a.lie) {
    const Bytes bytes = anyBytes(a.in, sizeof *info);
    std::memcpy(info, bytes.data(), sizeof *info);
  } else {
    info->cryptokiVersion = {2, 40};
    padded(info->manufacturerID, "kelvane hostile");
    info->flags = 0;
    padded(info->libraryDescription, "hostile PKCS #11 module for fuzzing");
    info->libraryVersion = {1, 0};
  }
  return e.rv;
}

CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  Event& e = log(Fn::GetSlotList);
  e.listNull = list == nullptr;
  if (count == nullptr) {
    problem("C_GetSlotList without a count");
    return CKR_ARGUMENTS_BAD;
  }
  // Read before anything is written, because the same variable later receives the claimed count.
  e.capacity = *count;
  std::vector<CK_SLOT_ID> ids;
  for (const SlotModel& slot : state().model.slots) {
    if (tokenPresent == CK_FALSE || slot.tokenPresent) ids.push_back(slot.id);
  }
  Answer a = answer(Fn::GetSlotList);
  CK_ULONG claimed = ids.size();
  if (a.behaves) {
    // A null list is a question about the size and succeeds. A list that is too small fails, yet
    // the needed count is still reported below, which is why the next early return leaves out the
    // module that behaves.
    e.rv = list != nullptr && *count < ids.size() ? CKR_BUFFER_TOO_SMALL : CKR_OK;
  } else {
    e.rv = a.rv;
    if (a.lie) claimed = anyLength(a.in);
  }
  if (!a.behaves && !a.writes(e.rv)) return e.rv;
  e.wrote = true;
  if (list != nullptr && (e.rv == CKR_OK || !a.behaves)) {
    // The claim may be anything up to 64 bits, but no more is stored than the caller said it has
    // room for.
    const CK_ULONG written = std::min(claimed, e.capacity);
    for (CK_ULONG i = 0; i < written; ++i) {
      list[i] = a.lie ? anySlot(a.in) : ids.empty() ? 0 : ids[i % ids.size()];
      // Keeps what was really stored, whereas claimed below keeps what was reported. The two
      // differ as soon as the claim exceeds the capacity.
      e.values.push_back(list[i]);
    }
  }
  *count = claimed;
  e.claimed = claimed;
  return e.rv;
}

CK_RV getSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  Event& e = log(Fn::GetSlotInfo);
  e.slot = id;
  if (info == nullptr) {
    problem("C_GetSlotInfo without a record");
    return CKR_ARGUMENTS_BAD;
  }
  const SlotModel* slot = findSlot(id);
  Answer a = answer(Fn::GetSlotInfo);
  e.rv = a.behaves ? (slot != nullptr ? CKR_OK : CKR_SLOT_ID_INVALID) : a.rv;
  if (!a.writes(e.rv)) return e.rv;
  e.wrote = true;
  // An unknown slot gets here only when the answer does not behave, and then there is no model
  // slot to describe, so the fields are made up even without a lie.
  if (a.lie || slot == nullptr) {
    fieldFrom(info->slotDescription, a.in);
    fieldFrom(info->manufacturerID, a.in);
    info->flags = static_cast<CK_FLAGS>(a.in.u64());
  } else {
    char text[64];
    std::snprintf(text, sizeof text, "hostile slot %lx", static_cast<unsigned long>(id));
    padded(info->slotDescription, text);
    padded(info->manufacturerID, "kelvane hostile");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot->tokenPresent ? CKF_TOKEN_PRESENT : 0);
  }
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  e.flags = info->flags;
  // The text the library should arrive at for this field. Index 0 belongs to the slot, 1 to 3 are
  // filled by getTokenInfo.
  e.texts[0] = javaText(info->slotDescription);
  return e.rv;
}

CK_RV getTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  Event& e = log(Fn::GetTokenInfo);
  e.slot = id;
  if (info == nullptr) {
    problem("C_GetTokenInfo without a record");
    return CKR_ARGUMENTS_BAD;
  }
  const SlotModel* slot = findSlot(id);
  Answer a = answer(Fn::GetTokenInfo);
  if (a.behaves) {
    // The null test must come first, as the second test reads the slot.
    e.rv = slot == nullptr ? CKR_SLOT_ID_INVALID : !slot->tokenPresent ? CKR_TOKEN_NOT_PRESENT : CKR_OK;
  } else {
    e.rv = a.rv;
  }
  if (!a.writes(e.rv)) return e.rv;
  e.wrote = true;
  if (a.lie || slot == nullptr) {
    // Overwrites the whole record, flags, counters and versions included, where getSlotInfo makes
    // up only some of the fields.
    const Bytes bytes = anyBytes(a.in, sizeof *info);
    std::memcpy(info, bytes.data(), sizeof *info);
  } else {
    std::memset(info, 0, sizeof *info);
    padded(info->label, "hostile token");
    padded(info->manufacturerID, "kelvane hostile");
    padded(info->model, "fuzz");
    char serial[32];
    // A 64-bit ID takes at most 16 hex digits, which just fills the serial number field.
    std::snprintf(serial, sizeof serial, "%lx", static_cast<unsigned long>(id));
    padded(info->serialNumber, serial);
    info->flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
  }
  e.texts[1] = javaText(info->manufacturerID);
  e.texts[2] = javaText(info->serialNumber);
  e.texts[3] = javaText(info->label);
  return e.rv;
}

CK_RV openSessionEntry(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                       CK_SESSION_HANDLE_PTR handle) {
  Event& e = log(Fn::OpenSession);
  e.slot = id;
  // The flags must be exactly this one, so asking for a read-write session is reported too. The
  // call is still answered.
  if (flags != CKF_SERIAL_SESSION) problem("C_OpenSession with flags other than CKF_SERIAL_SESSION");
  if (application != nullptr || notify != nullptr) problem("C_OpenSession with an application or a callback");
  if (handle == nullptr) {
    problem("C_OpenSession without a handle");
    return CKR_ARGUMENTS_BAD;
  }
  const SlotModel* slot = findSlot(id);
  Answer a = answer(Fn::OpenSession);
  State& s = state();
  CK_SESSION_HANDLE given = 0;
  if (a.behaves) {
    e.rv = slot == nullptr ? CKR_SLOT_ID_INVALID : !slot->tokenPresent ? CKR_TOKEN_NOT_PRESENT : CKR_OK;
    if (e.rv != CKR_OK) return e.rv;
    given = s.nextSession++;
  } else {
    e.rv = a.rv;
    if (!a.writes(e.rv)) return e.rv;
    // A truthful answer takes the next number even when the result is a failure. A lie may give 0,
    // a handle already in use or the handle of an object.
    given = a.lie ? anyHandle(a.in) : s.nextSession++;
  }
  e.wrote = true;
  *handle = given;
  e.session = given;
  // Only CKR_OK makes a session. A handle written along with an error appears in the event but in
  // neither session list.
  if (e.rv == CKR_OK) openSession(given, id);
  return e.rv;
}

CK_RV closeSessionEntry(CK_SESSION_HANDLE handle) {
  Event& e = log(Fn::CloseSession);
  e.session = handle;
  State& s = state();
  // The latest record of that handle that is still open: handles may repeat.
  for (auto it = s.records.rbegin(); it != s.records.rend(); ++it) {
    // Marked before the answer is drawn, so the record shows that the close was asked for whatever
    // result comes back.
    if (it->handle == handle && !it->closeRequested) {
      requestClose(*it);
      break;
    }
  }
  Session* session = findSession(handle);
  Answer a = answer(Fn::CloseSession);
  e.rv = a.behaves ? (session != nullptr ? CKR_OK : CKR_SESSION_HANDLE_INVALID) : a.rv;
  if (session != nullptr) {
    // The session goes even if the result reports a failure. The pointer difference is its index,
    // and the pointer must not be used after the erase.
    s.open.erase(s.open.begin() + (session - s.open.data()));
  }
  return e.rv;
}

CK_RV closeAllSessions(CK_SLOT_ID id) {
  Event& e = log(Fn::CloseAllSessions);
  e.slot = id;
  State& s = state();
  // As with a single close, the records are marked and the sessions dropped before the answer, so
  // a failing result does not bring them back.
  for (SessionRecord& record : s.records) {
    if (record.slot == id) requestClose(record);
  }
  s.open.erase(std::remove_if(s.open.begin(), s.open.end(), [id](const Session& x) { return x.slot == id; }),
               s.open.end());
  Answer a = answer(Fn::CloseAllSessions);
  e.rv = a.behaves ? (findSlot(id) != nullptr ? CKR_OK : CKR_SLOT_ID_INVALID) : a.rv;
  return e.rv;
}

CK_RV login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  Event& e = log(Fn::Login);
  e.session = handle;
  if (user != CKU_USER) problem("C_Login for a user other than CKU_USER");
  if (pin == nullptr && length != 0) {
    problem("C_Login with a null PIN of non-zero length");
    return CKR_ARGUMENTS_BAD;
  }
  // A null PIN of length 0 is accepted and leaves input empty, which matches only a model whose
  // PIN is empty.
  if (pin != nullptr) e.input.assign(pin, pin + length);
  Answer a = answer(Fn::Login);
  if (a.behaves) {
    // The session is checked before the PIN, which is compared byte for byte. No login state is
    // kept, so no other entry depends on this one.
    e.rv = findSession(handle) == nullptr ? CKR_SESSION_HANDLE_INVALID
           : e.input == state().model.pin ? CKR_OK
                                          : CKR_PIN_INCORRECT;
  } else {
    e.rv = a.rv;
  }
  return e.rv;
}

CK_RV logout(CK_SESSION_HANDLE handle) {
  Event& e = log(Fn::Logout);
  e.session = handle;
  Answer a = answer(Fn::Logout);
  e.rv = a.behaves ? (findSession(handle) != nullptr ? CKR_OK : CKR_SESSION_HANDLE_INVALID) : a.rv;
  return e.rv;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Event& e = log(Fn::FindObjectsInit);
  e.session = handle;
  // The bound is checked before the loop, which would otherwise read as many attributes as the
  // caller claims. An empty template is allowed.
  if (count > 16 || (count > 0 && templ == nullptr)) {
    problem("C_FindObjectsInit with a template of " + std::to_string(count) + " attributes");
    return CKR_ARGUMENTS_BAD;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    AttributeRecord record;
    record.type = templ[i].type;
    record.valueNull = templ[i].pValue == nullptr;
    record.capacity = templ[i].ulValueLen;
    if (record.valueNull && record.capacity != 0) {
      problem("C_FindObjectsInit: attribute without a value");
    } else if (record.capacity > 0x10000) {
      problem("C_FindObjectsInit: attribute value of " + std::to_string(record.capacity) + " bytes");
    } else if (!record.valueNull) {
      const auto* bytes = static_cast<const unsigned char*>(templ[i].pValue);
      // Copied because the caller's template need only last for the call, while the event is read
      // afterwards.
      record.bytes.assign(bytes, bytes + record.capacity);
    }
    e.attributes.push_back(record);
  }
  Session* session = findSession(handle);
  Answer a = answer(Fn::FindObjectsInit);
  if (a.behaves) {
    e.rv = session == nullptr ? CKR_SESSION_HANDLE_INVALID : session->findActive ? CKR_OPERATION_ACTIVE : CKR_OK;
  } else {
    e.rv = a.rv;
  }
  // Any failure leaves a search already under way as it was. A made-up CKR_OK for an unknown
  // handle has no session to keep a search in.
  if (e.rv != CKR_OK || session == nullptr) return e.rv;
  // A made-up CKR_OK can arrive while a search is active, so the old matches and position have to
  // be cleared here.
  session->findActive = true;
  session->matches.clear();
  session->nextMatch = 0;
  const auto& objects = state().model.objects;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    bool matches = true;
    // Every attribute has to match, so an empty template finds all objects. In the default model
    // an ID of 0x01 finds the first three, whose handles are firstObjectHandle and the two after
    // it.
    for (const AttributeRecord& wanted : e.attributes) {
      const std::optional<Bytes> value = attributeOf(objects[i], wanted.type);
      if (!value || *value != wanted.bytes) matches = false;
    }
    if (matches) session->matches.push_back(firstObjectHandle + i);
  }
  return e.rv;
}

CK_RV findObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
  Event& e = log(Fn::FindObjects);
  e.session = handle;
  e.capacity = max;
  e.listNull = objects == nullptr;
  if (count == nullptr || (objects == nullptr && max != 0)) {
    problem("C_FindObjects without room for its answer");
    return CKR_ARGUMENTS_BAD;
  }
  Session* session = findSession(handle);
  Answer a = answer(Fn::FindObjects);
  std::vector<CK_OBJECT_HANDLE> next;
  // Collects what is left of the matches, at most max of them, without moving the position yet,
  // since the answer may still be a failure that writes nothing.
  if (session != nullptr && session->findActive) {
    for (std::size_t i = session->nextMatch; i < session->matches.size() && next.size() < max; ++i) {
      next.push_back(session->matches[i]);
    }
  }
  CK_ULONG claimed = next.size();
  if (a.behaves) {
    e.rv = session == nullptr ? CKR_SESSION_HANDLE_INVALID : !session->findActive ? CKR_OPERATION_NOT_INITIALIZED : CKR_OK;
    if (e.rv != CKR_OK) return e.rv;
  } else {
    e.rv = a.rv;
    if (!a.writes(e.rv)) return e.rv;
    if (a.lie) claimed = anyLength(a.in);
  }
  e.wrote = true;
  // A claim of 999 with room for 10 stores 10 handles and still reports 999.
  const CK_ULONG written = std::min(claimed, max);
  for (CK_ULONG i = 0; i < written; ++i) {
    objects[i] = a.lie ? anyHandle(a.in) : i < next.size() ? next[i] : firstObjectHandle;
    e.values.push_back(objects[i]);
  }
  // Moves past the real matches only. If 10 made-up handles are stored while 5 matches were left,
  // the position moves by 5, so it never passes the end of matches.
  if (session != nullptr) session->nextMatch += std::min<std::size_t>(written, next.size());
  *count = claimed;
  e.claimed = claimed;
  return e.rv;
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE handle) {
  Event& e = log(Fn::FindObjectsFinal);
  e.session = handle;
  Session* session = findSession(handle);
  Answer a = answer(Fn::FindObjectsFinal);
  if (a.behaves) {
    e.rv = session == nullptr ? CKR_SESSION_HANDLE_INVALID : !session->findActive ? CKR_OPERATION_NOT_INITIALIZED : CKR_OK;
  } else {
    e.rv = a.rv;
  }
  // The search ends whatever the result says, so the next findObjectsInit from the library finds
  // the session free.
  if (session != nullptr) session->findActive = false;
  return e.rv;
}

CK_RV getAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Event& e = log(Fn::GetAttributeValue);
  e.session = handle;
  e.object = object;
  if (templ == nullptr || count == 0 || count > 16) {
    problem("C_GetAttributeValue with a template of " + std::to_string(count) + " attributes");
    return CKR_ARGUMENTS_BAD;
  }
  const ObjectModel* model = findObject(object);
  Answer a = answer(Fn::GetAttributeValue);
  CK_RV rv = CKR_OK;
  // Checked up front because the loop reads the model's object when the module behaves. An answer
  // that does not behave goes on without an object and treats each attribute as missing.
  if (a.behaves && (findSession(handle) == nullptr || model == nullptr)) {
    rv = findSession(handle) == nullptr ? CKR_SESSION_HANDLE_INVALID : CKR_OBJECT_HANDLE_INVALID;
    e.rv = rv;
    return rv;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    AttributeRecord record;
    record.type = templ[i].type;
    record.valueNull = templ[i].pValue == nullptr;
    record.capacity = templ[i].ulValueLen;
    if (a.behaves) {
      const std::optional<Bytes> value = attributeOf(*model, record.type);
      // One failing attribute does not stop the loop: the others are still filled in, and the
      // result is that of the last failure.
      if (!value) {
        templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
      } else if (record.valueNull) {
        // A null value pointer asks for the length alone, so that the caller can allocate and call
        // again.
        templ[i].ulValueLen = value->size();
      } else if (record.capacity < value->size()) {
        templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
      } else {
        record.bytes = *value;
        // An empty value may have a null data pointer, which memcpy must not be given.
        if (!value->empty()) std::memcpy(templ[i].pValue, value->data(), value->size());
        templ[i].ulValueLen = value->size();
      }
    } else if (a.writes(a.rv)) {
      const std::optional<Bytes> truth = model != nullptr ? attributeOf(*model, record.type) : std::nullopt;
      if (record.valueNull) {
        // This is the length the library may go on to allocate, hence the folded range. When a
        // buffer is already there, the branch below uses the full range of anyLength.
        templ[i].ulValueLen = a.lie ? allocationLength(a.in)
                              : truth ? static_cast<CK_ULONG>(truth->size())
                                      : CK_UNAVAILABLE_INFORMATION;
      } else {
        CK_ULONG claimed = truth ? truth->size() : 0;
        Bytes value = truth.value_or(Bytes{});
        if (a.lie) {
          claimed = anyLength(a.in);
          value = anyBytes(a.in, static_cast<std::size_t>(std::min(claimed, record.capacity)));
        }
        // Without a lie the value is cut but its true length is claimed: 300 bytes into room for
        // 100 stores 100 and reports 300.
        record.bytes = fitted(value, claimed, record.capacity);
        if (!record.bytes.empty()) std::memcpy(templ[i].pValue, record.bytes.data(), record.bytes.size());
        templ[i].ulValueLen = claimed;
      }
    }
    // Read back from the template, so it is the caller's own length when the answer wrote nothing.
    record.reported = templ[i].ulValueLen;
    e.attributes.push_back(record);
  }
  e.rv = a.behaves ? rv : a.rv;
  e.wrote = a.behaves || a.writes(a.rv);
  return e.rv;
}

// Shared by signing and decryption. It keeps no state, so operation below does not ask whether an
// init came first.
CK_RV operationInit(Fn fn, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  Event& e = log(fn);
  e.session = handle;
  e.object = key;
  if (mechanism == nullptr) {
    problem(std::string(fnName(fn)) + " without a mechanism");
    return CKR_ARGUMENTS_BAD;
  }
  // Reported without returning, so the call still draws its answer and the stream stays in step
  // with the calls.
  if (mechanism->mechanism != CKM_RSA_PKCS || mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
    problem(std::string(fnName(fn)) + " with a mechanism other than plain CKM_RSA_PKCS");
  }
  Answer a = answer(fn);
  e.rv = a.behaves ? (findSession(handle) == nullptr ? CKR_SESSION_HANDLE_INVALID
                      : findObject(key) == nullptr   ? CKR_KEY_HANDLE_INVALID
                                                     : CKR_OK)
                   : a.rv;
  return e.rv;
}

CK_RV signInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) { return operationInit(Fn::SignInit, h, m, k); }
CK_RV decryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return operationInit(Fn::DecryptInit, h, m, k);
}

// Shared by sign and decrypt, which differ only in the length produced and in the Fn that selects
// the stream and labels the event.
CK_RV operation(Fn fn, CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR output,
                CK_ULONG_PTR outputLength) {
  Event& e = log(fn);
  e.session = handle;
  e.listNull = output == nullptr;
  if (outputLength == nullptr || (data == nullptr && dataLength != 0)) {
    problem(std::string(fnName(fn)) + " without its input or output length");
    return CKR_ARGUMENTS_BAD;
  }
  if (data != nullptr) e.input.assign(data, data + dataLength);
  e.capacity = *outputLength;
  // A plain module signs to the modulus length and decrypts to the input
  // length, each byte a function of the input.
  const std::size_t produced = fn == Fn::Sign ? 256 : std::min<std::size_t>(dataLength, 512);
  Bytes result(produced);
  for (std::size_t i = 0; i < produced; ++i) {
    // Repeats the input over the output: for data 10 20 (hex), byte 2 is 0x10 ^ 15 = 0x1F. Empty
    // input uses 0 instead, which avoids a modulus by zero.
    result[i] = static_cast<unsigned char>((dataLength == 0 ? 0 : data[i % dataLength]) ^ (i * 7 + 1));
  }
  Answer a = answer(fn);
  CK_ULONG claimed = result.size();
  if (a.behaves) {
    // With a null output this is a size query, so the capacity does not matter and the call
    // succeeds with the length alone.
    e.rv = findSession(handle) == nullptr ? CKR_SESSION_HANDLE_INVALID
           : output != nullptr && e.capacity < produced ? CKR_BUFFER_TOO_SMALL
                                                         : CKR_OK;
  } else {
    e.rv = a.rv;
    if (a.lie) {
      claimed = anyLength(a.in);
      // Makes up no more bytes than the buffer can take, however large the claim, and none at all
      // for a size query.
      result = anyBytes(a.in, static_cast<std::size_t>(std::min<CK_ULONG>(claimed, output == nullptr ? 0 : e.capacity)));
    }
  }
  // CKR_BUFFER_TOO_SMALL counts as writing because the needed length is reported with it. The
  // output itself stays untouched in that case, as the condition below sees to.
  const bool writes = a.behaves ? (e.rv == CKR_OK || e.rv == CKR_BUFFER_TOO_SMALL) : a.writes(e.rv);
  if (!writes) return e.rv;
  e.wrote = true;
  if (output != nullptr && (!a.behaves || e.rv == CKR_OK)) {
    // An answer that does not behave may fill a buffer that is too small: a 256-byte signature
    // with room for 128 stores 128 bytes and claims 256.
    e.output = fitted(result, claimed, e.capacity);
    if (!e.output.empty()) std::memcpy(output, e.output.data(), e.output.size());
  }
  *outputLength = claimed;
  e.claimed = claimed;
  return e.rv;
}

CK_RV sign(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR ol) {
  return operation(Fn::Sign, h, d, n, o, ol);
}
CK_RV decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR d, CK_ULONG n, CK_BYTE_PTR o, CK_ULONG_PTR ol) {
  return operation(Fn::Decrypt, h, d, n, o, ol);
}

// Each list gets entries of its own, so that a call shows which list the
// library took it from.
template <int List, typename Entry>
struct Through;
// Takes the function pointer type apart to recover its parameters, so one template serves every
// entry. List and Handler are both part of the instantiation, which gives each table its own
// functions.
template <int List, typename... Args>
struct Through<List, CK_RV (*)(Args...)> {
  template <CK_RV (*Handler)(Args...)>
  static CK_RV call(Args... args) {
    // Compared at the time of the call, so an entry pointer kept from an earlier list is noticed.
    // The call is then carried out as usual.
    if (functionList != &state().lists[List]) problem("a call through a function list the library no longer holds");
    return Handler(args...);
  }
};

template <int List>
void fill(CK_FUNCTION_LIST& list) {
  // Clearing first leaves members not set below null and brings back entries that punchHoles
  // removed in an earlier run.
  list = CK_FUNCTION_LIST{};
  list.version = {2, 40};
// The member's own type selects the Through specialisation, so a handler whose signature differs
// from the member's does not compile.
#define HOSTILE_ENTRY(member, handler) \
  list.member = &Through<List, decltype(list.member)>::template call<&handler>
  HOSTILE_ENTRY(C_GetFunctionList, kelvaneHostileGetFunctionList);
  HOSTILE_ENTRY(C_Initialize, initialize);
  HOSTILE_ENTRY(C_Finalize, finalize);
  HOSTILE_ENTRY(C_GetInfo, getInfo);
  HOSTILE_ENTRY(C_GetSlotList, getSlotList);
  HOSTILE_ENTRY(C_GetSlotInfo, getSlotInfo);
  HOSTILE_ENTRY(C_GetTokenInfo, getTokenInfo);
  HOSTILE_ENTRY(C_OpenSession, openSessionEntry);
  HOSTILE_ENTRY(C_CloseSession, closeSessionEntry);
  HOSTILE_ENTRY(C_CloseAllSessions, closeAllSessions);
  HOSTILE_ENTRY(C_Login, login);
  HOSTILE_ENTRY(C_Logout, logout);
  HOSTILE_ENTRY(C_FindObjectsInit, findObjectsInit);
  HOSTILE_ENTRY(C_FindObjects, findObjects);
  HOSTILE_ENTRY(C_FindObjectsFinal, findObjectsFinal);
  HOSTILE_ENTRY(C_GetAttributeValue, getAttributeValue);
  HOSTILE_ENTRY(C_SignInit, signInit);
  HOSTILE_ENTRY(C_Sign, sign);
  HOSTILE_ENTRY(C_DecryptInit, decryptInit);
  HOSTILE_ENTRY(C_Decrypt, decrypt);
#undef HOSTILE_ENTRY
}

// Clears the entries whose bit is set: bit n stands for Fn n + 1.
void punchHoles(CK_FUNCTION_LIST& list, std::uint32_t holes) {
  // Takes any member pointer, as the entries have different types. Holes of 5, bits 0 and 2, clear
  // C_Initialize and C_GetSlotList; bits from 18 up have no entry and are ignored. Nothing is
  // restored here, so holes from repeated calls add up until fill runs.
  auto clear = [&](Fn fn, auto CK_FUNCTION_LIST::*member) {
    const unsigned bit = static_cast<unsigned>(fn) - 1;
    if ((holes >> bit) & 1U) list.*member = nullptr;
  };
  clear(Fn::Initialize, &CK_FUNCTION_LIST::C_Initialize);
  clear(Fn::GetInfo, &CK_FUNCTION_LIST::C_GetInfo);
  clear(Fn::GetSlotList, &CK_FUNCTION_LIST::C_GetSlotList);
  clear(Fn::GetSlotInfo, &CK_FUNCTION_LIST::C_GetSlotInfo);
  clear(Fn::GetTokenInfo, &CK_FUNCTION_LIST::C_GetTokenInfo);
  clear(Fn::OpenSession, &CK_FUNCTION_LIST::C_OpenSession);
  clear(Fn::CloseSession, &CK_FUNCTION_LIST::C_CloseSession);
  clear(Fn::CloseAllSessions, &CK_FUNCTION_LIST::C_CloseAllSessions);
  clear(Fn::Login, &CK_FUNCTION_LIST::C_Login);
  clear(Fn::Logout, &CK_FUNCTION_LIST::C_Logout);
  clear(Fn::FindObjectsInit, &CK_FUNCTION_LIST::C_FindObjectsInit);
  clear(Fn::FindObjects, &CK_FUNCTION_LIST::C_FindObjects);
  clear(Fn::FindObjectsFinal, &CK_FUNCTION_LIST::C_FindObjectsFinal);
  clear(Fn::GetAttributeValue, &CK_FUNCTION_LIST::C_GetAttributeValue);
  clear(Fn::SignInit, &CK_FUNCTION_LIST::C_SignInit);
  clear(Fn::Sign, &CK_FUNCTION_LIST::C_Sign);
  clear(Fn::DecryptInit, &CK_FUNCTION_LIST::C_DecryptInit);
  clear(Fn::Decrypt, &CK_FUNCTION_LIST::C_Decrypt);
}

}  // namespace

// Gives -1 for null and for any pointer that is not one of the module's two tables.
int listIndex(CK_FUNCTION_LIST_PTR list) {
  if (list == &state().lists[0]) return 0;
  if (list == &state().lists[1]) return 1;
  return -1;
}

// The reverse of punchHoles, read from the table itself, so it covers holes from several calls.
// The array must follow the order of Fn; the assertion checks its length only.
std::uint32_t holeMask(int list) {
  const CK_FUNCTION_LIST& l = state().lists[list];
  const void* entries[] = {
      nullptr,  // C_GetFunctionList is never a hole: the library finds it by name
      reinterpret_cast<const void*>(l.C_Initialize),        reinterpret_cast<const void*>(l.C_GetInfo),
      reinterpret_cast<const void*>(l.C_GetSlotList),       reinterpret_cast<const void*>(l.C_GetSlotInfo),
      reinterpret_cast<const void*>(l.C_GetTokenInfo),      reinterpret_cast<const void*>(l.C_OpenSession),
      reinterpret_cast<const void*>(l.C_CloseSession),      reinterpret_cast<const void*>(l.C_CloseAllSessions),
      reinterpret_cast<const void*>(l.C_Login),             reinterpret_cast<const void*>(l.C_Logout),
      reinterpret_cast<const void*>(l.C_FindObjectsInit),   reinterpret_cast<const void*>(l.C_FindObjects),
      reinterpret_cast<const void*>(l.C_FindObjectsFinal),  reinterpret_cast<const void*>(l.C_GetAttributeValue),
      reinterpret_cast<const void*>(l.C_SignInit),          reinterpret_cast<const void*>(l.C_Sign),
      reinterpret_cast<const void*>(l.C_DecryptInit),       reinterpret_cast<const void*>(l.C_Decrypt),
  };
  static_assert(sizeof entries / sizeof entries[0] == fuzzinput::fnCount, "one entry per function");
  std::uint32_t mask = 0;
  for (std::size_t fn = 1; fn < fuzzinput::fnCount; ++fn) {
    if (entries[fn] == nullptr) mask |= 1U << (fn - 1);
  }
  return mask;
}

extern "C" CK_RV kelvaneHostileGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  Event& e = log(Fn::GetFunctionList);
  if (list == nullptr) {
    problem("C_GetFunctionList without a place for the list");
    return CKR_ARGUMENTS_BAD;
  }
  State& s = state();
  // Does not use Answer, because the mode byte is laid out differently here: the low two bits
  // choose the list, one flag asks for holes, and the top five bits choose the result.
  fuzzinput::Stream& in = s.answers[static_cast<std::size_t>(Fn::GetFunctionList)];
  const std::uint8_t mode = in.u8();
  const auto which = static_cast<fuzzinput::GflList>(mode & 3);
  if ((mode & fuzzinput::gflHoles) != 0) {
    // Drawn even when no list is handed out, so the bytes used do not depend on which list was
    // chosen.
    const std::uint32_t holes = in.u32();
    if (which == fuzzinput::GflList::first || which == fuzzinput::GflList::second) {
      punchHoles(s.lists[which == fuzzinput::GflList::first ? 0 : 1], holes);
    }
  }
  // The shift leaves 0 to 31: the two raw markers take the result from the stream, the rest index
  // the table.
  const auto index = static_cast<std::uint8_t>(mode >> 3);
  e.rv = index == fuzzinput::rawResult32   ? in.u32()
         : index == fuzzinput::rawResult64 ? static_cast<CK_RV>(in.u64())
                                           : fuzzinput::resultTable[index];
  switch (which) {
    case fuzzinput::GflList::first: *list = &s.lists[0]; break;
    case fuzzinput::GflList::second: *list = &s.lists[1]; break;
    case fuzzinput::GflList::null: *list = nullptr; break;
    case fuzzinput::GflList::untouched: break;
  }
  e.wrote = which != fuzzinput::GflList::untouched;
  e.listNull = which == fuzzinput::GflList::null;
  // The object field carries the choice of list in this event: 1 for the first, 2 for the second,
  // 0 for neither.
  e.object = which == fuzzinput::GflList::first ? 1 : which == fuzzinput::GflList::second ? 2 : 0;
  // Taken after the holes are punched, so the event shows both tables as the library will find
  // them.
  e.values = {holeMask(0), holeMask(1)};
  // Changes only on success with a real list. After a failure, a null list or an untouched
  // pointer, the earlier expectation stands.
  if (e.rv == CKR_OK && e.wrote && !e.listNull) s.expected = *list;
  return e.rv;
}

// A fixed model for runs that do not read one from input: a slot with a token, one without, and
// one whose ID has bit 31 set. ID 0x01 has a key pair and a certificate, ID 0x02 a key pair alone.
Model defaultModel() {
  Model m;
  m.slots = {{1, true}, {2, false}, {0x80000005UL, true}};
  Bytes certificate(300);
  for (std::size_t i = 0; i < certificate.size(); ++i) certificate[i] = static_cast<unsigned char>(i * 13 + 5);
  certificate[0] = 0x30;
  certificate[1] = 0x82;
  m.objects = {
      {CKO_PRIVATE_KEY, CKK_RSA, {0x01}, {}},
      {CKO_PUBLIC_KEY, CKK_RSA, {0x01}, {}},
      {CKO_CERTIFICATE, CKK_RSA, {0x01}, certificate},
      {CKO_PRIVATE_KEY, CKK_RSA, {0x02}, {}},
      {CKO_PUBLIC_KEY, CKK_RSA, {0x02}, {}},
  };
  m.pin = {'1', '2', '3', '4'};
  return m;
}

// u8 slot count (mod 17), per slot u8 flags (bit 0: token present, bit 1: ID
// above 32 bits) and u32 ID; u8 object count (mod 33), per object u8 class, u8
// key type, u8 ID length (mod 121) and the ID, u16 value length (mod 4097) and
// the value; u8 PIN length (mod 17) and the PIN.
Model readModel(fuzzinput::Stream& in) {
  Model m;
  const unsigned slots = in.u8() % 17U;
  for (unsigned i = 0; i < slots; ++i) {
    const std::uint8_t flags = in.u8();
    CK_SLOT_ID id = in.u32();
    // Keeps the low 32 bits, so 5 becomes 0x100000005 and can share them with another slot of the
    // model.
    if ((flags & 2) != 0) id |= 0x100000000UL;
    m.slots.push_back({id, (flags & 1) != 0});
  }
  const unsigned objects = in.u8() % 33U;
  for (unsigned i = 0; i < objects; ++i) {
    ObjectModel object;
    object.objectClass = in.u8();
    object.keyType = in.u8();
    object.id.resize(in.u8() % 121U);
    for (auto& byte : object.id) byte = in.u8();
    // The modulus bounds the value to 4096 bytes, as the others bound their counts, so the size of
    // a model is limited whatever the input says.
    object.value.resize(in.u16() % 4097U);
    for (auto& byte : object.value) byte = in.u8();
    m.objects.push_back(std::move(object));
  }
  m.pin.resize(in.u8() % 17U);
  for (auto& byte : m.pin) byte = in.u8();
  return m;
}

// Must run before any entry is called, as the answers pointer is null until then. It puts back
// everything a run can change, so a new field in State needs a line here if runs are to stay
// independent.
void reset(Model model, fuzzinput::Sections& sections) {
  State& s = state();
  s.model = std::move(model);
  // Points into the caller's sections, which must outlive every call made before the next reset.
  // Draws advance the caller's streams.
  s.answers = sections.answers;
  s.initialized = false;
  fill<0>(s.lists[0]);
  fill<1>(s.lists[1]);
  s.expected = nullptr;
  s.open.clear();
  s.records.clear();
  // Starting again from 1 makes the same input give the same handles in every run.
  s.nextSession = 1;
  s.events.clear();
  s.problems.clear();
  s.op = -1;
}

// Clears the events only. Session records and problems run on across operations until reset.
void beginOp(int op) {
  state().op = op;
  state().events.clear();
}

// These accessors return live references, so what they show changes with the next call into the
// module, and beginOp empties the events.
const std::vector<Event>& events() { return state().events; }
const std::vector<SessionRecord>& sessions() { return state().records; }
const Model& model() { return state().model; }
const std::vector<std::string>& problems() { return state().problems; }
// Null until C_GetFunctionList has handed out a list together with CKR_OK.
CK_FUNCTION_LIST_PTR expectedList() { return state().expected; }

// Indexed by Fn, so the names must stay in its order; the assertion would not notice two that were
// swapped.
const char* fnName(Fn fn) {
  static const char* const names[] = {
      "C_GetFunctionList", "C_Initialize",      "C_GetInfo",         "C_GetSlotList",  "C_GetSlotInfo",
      "C_GetTokenInfo",    "C_OpenSession",     "C_CloseSession",    "C_CloseAllSessions", "C_Login",
      "C_Logout",          "C_FindObjectsInit", "C_FindObjects",     "C_FindObjectsFinal", "C_GetAttributeValue",
      "C_SignInit",        "C_Sign",            "C_DecryptInit",     "C_Decrypt",
  };
  static_assert(sizeof names / sizeof names[0] == fuzzinput::fnCount, "one name per function");
  return names[static_cast<std::size_t>(fn)];
}

}  // namespace hostile
