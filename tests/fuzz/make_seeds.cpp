// Writes the fuzzer's seed corpus into a directory: the scenarios the C++ and
// Java tests walk through, each as one fuzz input (format in fuzz_input.h).
//   kelvane_fuzz_seeds DIR
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace {

using fuzzinput::ArrayArg;
using fuzzinput::Fn;
using fuzzinput::IndexArg;
using fuzzinput::Op;
using fuzzinput::SessionArg;
using fuzzinput::SlotArg;
using fuzzinput::Writer;
using Bytes = std::vector<std::uint8_t>;


// The program section, one Java call at a time.
class Program {
 public:
  Program& initialize() { return op(Op::initialize); }
  Program& getTokens() { return op(Op::getTokens); }
  Program& isTokenPresent(std::uint8_t modelSlot) { return op(Op::isTokenPresent).unused().slot(modelSlot); }
  Program& getTokenInfo(std::uint8_t modelSlot, std::uint8_t lacking = 0) {
    op(Op::getTokenInfo).unused().slot(modelSlot).w_.u8(lacking);
    return *this;
  }
  // A null `pin` passes the model's PIN; Program::null() a null array.
  Program& login(std::uint8_t modelSlot, const Bytes* pin = nullptr) {
    return op(Op::login).unused().slot(modelSlot).array(pin);
  }
  Program& logout() {
    op(Op::logout).unused().w_.u8(static_cast<std::uint8_t>(SessionArg::lastLogin));
    return *this;
  }
  Program& sign(const Bytes& data, IndexArg index = IndexArg::small, std::uint8_t value = 0) {
    return keyOperation(Op::sign, data, index, value);
  }
  Program& decrypt(const Bytes& data, IndexArg index = IndexArg::small, std::uint8_t value = 0) {
    return keyOperation(Op::decrypt, data, index, value);
  }
  Program& getCert(std::uint8_t modelSlot, std::uint8_t keyIndex = 0) {
    op(Op::getCert).w_.u8(static_cast<std::uint8_t>(SessionArg::small)).u8(0);
    slot(modelSlot).w_.u8(static_cast<std::uint8_t>(IndexArg::small)).u8(keyIndex);
    return *this;
  }
  Program& getCertOfSlot(SlotArg kind, std::uint32_t value) {
    op(Op::getCert).w_.u8(static_cast<std::uint8_t>(SessionArg::lastLogin)).u8(static_cast<std::uint8_t>(kind));
    if (kind == SlotArg::raw32) {
      w_.u32(value);
    } else {
      w_.u8(static_cast<std::uint8_t>(value));
    }
    w_.u8(static_cast<std::uint8_t>(IndexArg::small)).u8(0);
    return *this;
  }
  // fn: 0 NewByteArray, 1 NewIntArray, 2 NewStringUTF, 3 GetByteArrayElements,
  // 4 GetObjectClass; the (occurrence + 1)-th next call of it fails.
  Program& failJni(std::uint8_t fn, std::uint8_t occurrence = 0) {
    op(Op::failJni).w_.u8(fn).u8(occurrence);
    return *this;
  }
  static const Bytes* null() { return &nullMarker; }

  void into(Writer& out) const {
    Writer program = w_;
    program.section(fuzzinput::programTag);
    out.append(program);
  }

 private:
  static const Bytes nullMarker;

  Program& op(Op code) {
    w_.u8(static_cast<std::uint8_t>(code));
    return *this;
  }
  Program& unused() {
    w_.u32(0);
    return *this;
  }
  Program& slot(std::uint8_t modelSlot) {
    w_.u8(static_cast<std::uint8_t>(SlotArg::model)).u8(modelSlot);
    return *this;
  }
  Program& array(const Bytes* bytes) {
    if (bytes == nullptr) {
      w_.u8(static_cast<std::uint8_t>(ArrayArg::modelPin));
    } else if (bytes == &nullMarker) {
      w_.u8(static_cast<std::uint8_t>(ArrayArg::null));
    } else if (bytes->empty()) {
      w_.u8(static_cast<std::uint8_t>(ArrayArg::empty));
    } else if (bytes->size() > 255) {
      // The fuzzer fills large arrays with a pattern of its own.
      w_.u8(static_cast<std::uint8_t>(ArrayArg::large)).u16(static_cast<std::uint16_t>(bytes->size() - 1000));
    } else {
      w_.u8(static_cast<std::uint8_t>(ArrayArg::bytes)).u8(static_cast<std::uint8_t>(bytes->size())).bytes(*bytes);
    }
    return *this;
  }
  Program& keyOperation(Op code, const Bytes& data, IndexArg index, std::uint8_t value) {
    op(code).unused().w_.u8(static_cast<std::uint8_t>(SessionArg::lastLogin));
    array(&data).w_.u8(static_cast<std::uint8_t>(index));
    if (index == IndexArg::small || index == IndexArg::pastSearch) w_.u8(value);
    return *this;
  }

  Writer w_;
};
const Bytes Program::nullMarker{};

// Answer sections: mode bytes and what they draw, per module function.
struct Answers {
  Writer& out;
  void add(Fn fn, const Bytes& bytes) {
    out.bytes(bytes);
    out.answers(fn);
  }
};

std::uint8_t fails(CK_RV rv) { return fuzzinput::resultIndex(rv); }
constexpr std::uint8_t behaves = 0;

struct SeedSlot {
  std::uint32_t id;
  bool token;
};
struct SeedObject {
  std::uint8_t objectClass;
  Bytes id;
  Bytes value;
};

void model(Writer& out, const std::vector<SeedSlot>& slots, const std::vector<SeedObject>& objects,
           const std::string& pin = "1234") {
  out.u8(static_cast<std::uint8_t>(slots.size()));
  for (const SeedSlot& slot : slots) out.u8(slot.token ? 1 : 0).u32(slot.id);
  out.u8(static_cast<std::uint8_t>(objects.size()));
  for (const SeedObject& object : objects) {
    out.u8(object.objectClass).u8(static_cast<std::uint8_t>(CKK_RSA)).u8(static_cast<std::uint8_t>(object.id.size()));
    out.bytes(object.id);
    out.u16(static_cast<std::uint16_t>(object.value.size())).bytes(object.value);
  }
  out.u8(static_cast<std::uint8_t>(pin.size())).bytes(Bytes(pin.begin(), pin.end()));
  out.section(fuzzinput::modelTag);
}

Bytes certificate(std::size_t length) {
  Bytes der(length);
  for (std::size_t i = 0; i < length; ++i) der[i] = static_cast<std::uint8_t>(i * 7 + 1);
  if (length > 1) {
    der[0] = 0x30;
    der[1] = 0x82;
  }
  return der;
}

const Bytes digest = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                      0x05, 0x00, 0x04, 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Program wholeSession() {
  Program p;
  p.initialize().getTokens().isTokenPresent(0).isTokenPresent(1).getTokenInfo(0).getTokenInfo(1).login(0);
  p.sign(digest).decrypt(Bytes(32, 0x42)).getCert(0).getCert(0, 1).logout();
  return p;
}

bool save(const std::string& dir, const std::string& name, const Writer& input) {
  const std::string path = dir + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const auto& bytes = input.input();
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  auto seed = [&](const char* name, auto build) {
    Writer w;
    build(w);
    ok = save(dir, name, w) && ok;
  };

  // The order of use against a token that behaves.
  seed("whole-session", [](Writer& w) { wholeSession().into(w); });

  // No initialize, or one that fails: every call gives its failure value.
  seed("unbound", [](Writer& w) {
    Program p;
    p.getTokens().isTokenPresent(0).getTokenInfo(0).login(0).logout().sign(digest).decrypt(digest).getCert(0);
    p.into(w);
  });
  seed("initialize-twice", [](Writer& w) { Program().initialize().initialize().getTokens().into(w); });
  seed("initialize-refused", [](Writer& w) {
    Answers{w}.add(Fn::Initialize, {fails(CKR_GENERAL_ERROR)});
    Program().initialize().getTokens().login(0).into(w);
  });
  seed("get-info-fails", [](Writer& w) {
    Answers{w}.add(Fn::GetInfo, {fails(CKR_GENERAL_ERROR)});
    Program().initialize().into(w);
  });
  seed("function-list-refused-then-null", [](Writer& w) {
    Answers{w}.add(Fn::GetFunctionList, {static_cast<std::uint8_t>(fails(CKR_HOST_MEMORY) << 3),
                                        static_cast<std::uint8_t>(fuzzinput::GflList::null), 0});
    Program().initialize().initialize().initialize().getTokens().into(w);
  });
  // A list with holes where sessions are closed and keys used.
  seed("function-list-holes", [](Writer& w) {
    const auto bit = [](Fn fn) { return 1U << (static_cast<unsigned>(fn) - 1); };
    Answers{w}.add(Fn::GetFunctionList,
                   {fuzzinput::gflHoles, static_cast<std::uint8_t>(bit(Fn::CloseSession) | bit(Fn::GetInfo)),
                    static_cast<std::uint8_t>((bit(Fn::SignInit) | bit(Fn::FindObjectsFinal)) >> 8),
                    static_cast<std::uint8_t>(bit(Fn::Decrypt) >> 16), 0});
    wholeSession().into(w);
  });
  // A second start hands out the other list.
  seed("second-list", [](Writer& w) {
    Answers{w}.add(Fn::GetFunctionList, {0, static_cast<std::uint8_t>(fuzzinput::GflList::second)});
    Answers{w}.add(Fn::OpenSession, {fails(CKR_DEVICE_REMOVED)});
    Program().initialize().login(0).sign(digest).logout().into(w);
  });

  // Slots: more than ten, a slot added between the two list calls, a module
  // that cannot list, a slot ID above 2^31.
  seed("many-slots", [](Writer& w) {
    std::vector<SeedSlot> slots;
    for (std::uint32_t i = 0; i < 14; ++i) slots.push_back({i + 1, i % 3 != 1});
    model(w, slots, {});
    Answers{w}.add(Fn::GetSlotList, {behaves, fails(CKR_BUFFER_TOO_SMALL)});
    Program().initialize().getTokens().getTokens().into(w);
  });
  seed("slot-list-always-too-small", [](Writer& w) {
    const std::uint8_t small = fails(CKR_BUFFER_TOO_SMALL);
    Answers{w}.add(Fn::GetSlotList, {behaves, small, behaves, small, behaves, small, behaves, small});
    Program().initialize().getTokens().getTokens().into(w);
  });
  seed("slot-list-refused", [](Writer& w) {
    Answers{w}.add(Fn::GetSlotList, {fails(CKR_FUNCTION_FAILED), behaves, fails(CKR_DEVICE_REMOVED)});
    Program().initialize().getTokens().getTokens().into(w);
  });
  seed("slot-count-lies", [](Writer& w) {
    // The count query claims 4097 slots, then the list claims more than its room.
    Answers{w}.add(Fn::GetSlotList, {fuzzinput::lies, 1, 0x01, 0x10, behaves, fuzzinput::lies, 9});
    Program().initialize().getTokens().getTokens().into(w);
  });
  seed("token-removed-between-calls", [](Writer& w) {
    Answers{w}.add(Fn::GetTokenInfo, {fails(CKR_TOKEN_NOT_PRESENT)});
    Program().initialize().getTokenInfo(0).getTokenInfo(1).getTokenInfo(2).isTokenPresent(2).into(w);
  });
  seed("texts-from-the-module", [](Writer& w) {
    // A description with a zero byte in it and token texts of every byte value.
    Answers{w}.add(Fn::GetSlotInfo, {fuzzinput::lies, 0x83, 4, 'a', 0, 'b', 'c', 0x05, 1, 0, 0, 0, 0, 0, 0, 0});
    Answers{w}.add(Fn::GetTokenInfo, {fuzzinput::lies, 0x7F});
    Program().initialize().getTokenInfo(0).into(w);
  });
  seed("utf8-texts-from-the-module", [](Writer& w) {
    // A description holding an emoji and a cut sequence, and a label of emoji
    // whose last one is cut by the field's end.
    Answers{w}.add(Fn::GetSlotInfo, {fuzzinput::lies, 0x80, 10, 'k', ' ', 0xF0, 0x9F, 0x94, 0x91, 0xE2, 0x82, 0xFF, 0xC0,
                                     0x05, 1, 0, 0, 0, 0, 0, 0, 0});
    Bytes label = {0x80, 32, 'A'};
    for (int i = 0; i < 7; ++i) label.insert(label.end(), {0xF0, 0x9F, 0x94, 0x91});
    label.insert(label.end(), {0xF0, 0x9F, 0x94});
    label.insert(label.begin(), fuzzinput::lies);
    Answers{w}.add(Fn::GetTokenInfo, label);
    Program().initialize().getTokenInfo(0).into(w);
  });
  seed("missing-fields", [](Writer& w) { Program().initialize().getTokenInfo(0, 0x82).getTokenInfo(0, 0x88).into(w); });

  // Login: bad PIN, empty PIN, null PIN, a refused open, handles with the top
  // bit set and wider than 32 bits, a second login.
  seed("login-refused", [](Writer& w) {
    const Bytes bad = {'0', '0', '0', '0'};
    const Bytes empty;
    Program().initialize().login(0, &bad).login(0, &empty).login(0, Program::null()).login(1).into(w);
  });
  seed("login-retry", [](Writer& w) {
    Answers{w}.add(Fn::OpenSession, {fails(CKR_SESSION_HANDLE_INVALID), behaves, fails(CKR_TOKEN_NOT_PRESENT),
                                     fails(CKR_TOKEN_NOT_PRESENT)});
    Program().initialize().login(0).logout().login(0).into(w);
  });
  seed("wide-session-handles", [](Writer& w) {
    // Handles from the module: 0x80000007, then 0x1_00000007.
    Answers{w}.add(Fn::OpenSession, {fuzzinput::lies, 3, 7, fuzzinput::lies, 4, 7});
    Program().initialize().login(0).sign(digest).logout().login(0).into(w);
  });
  seed("user-already-logged-in", [](Writer& w) {
    Answers{w}.add(Fn::Login, {behaves, fails(CKR_USER_ALREADY_LOGGED_IN)});
    Program().initialize().login(0).login(0).logout().logout().into(w);
  });

  // Keys: indexes past the keys, negative ones, 25 keys of which 20 are seen.
  seed("key-indexes", [](Writer& w) {
    std::vector<SeedObject> objects;
    for (std::uint8_t i = 0; i < 25; ++i) objects.push_back({static_cast<std::uint8_t>(CKO_PRIVATE_KEY), {i}, {}});
    model(w, {{1, true}}, objects);
    Program p;
    p.initialize().login(0).sign(digest, IndexArg::pastSearch, 0).sign(digest, IndexArg::pastSearch, 1);
    p.sign(digest, IndexArg::minusOne).decrypt(digest, IndexArg::intMin).sign(digest, IndexArg::small, 3);
    p.into(w);
  });
  seed("sign-and-decrypt-refused", [](Writer& w) {
    Answers{w}.add(Fn::SignInit, {fails(CKR_MECHANISM_INVALID)});
    Answers{w}.add(Fn::Sign, {fails(CKR_BUFFER_TOO_SMALL), fails(CKR_VENDOR_DEFINED)});
    Answers{w}.add(Fn::DecryptInit, {fails(CKR_OPERATION_ACTIVE)});
    Answers{w}.add(Fn::Decrypt, {fails(CKR_BUFFER_TOO_SMALL)});
    Program().initialize().login(0).sign(digest).sign(digest).sign(digest).decrypt(digest).decrypt(digest).into(w);
  });
  seed("output-longer-than-area", [](Writer& w) {
    // Claims 1001 bytes, then 1000 exactly, then 0xFFFFFFFF.
    Answers{w}.add(Fn::Sign, {fuzzinput::lies, 9, 0, fuzzinput::lies, 8, 0, fuzzinput::lies, 12, 0});
    Answers{w}.add(Fn::Decrypt, {fuzzinput::lies, 2, 0, fuzzinput::lies, 9, 0});
    Program().initialize().login(0).sign(digest).sign(digest).sign(digest).decrypt(digest).decrypt(digest).into(w);
  });
  seed("empty-and-large-data", [](Writer& w) {
    Program().initialize().login(0).sign({}).decrypt({}).sign(Bytes(1300, 1)).decrypt(Bytes(4000, 2)).into(w);
  });

  // Certificates: the retry after a refused open, no certificate, an empty
  // one, two with one ID, a key ID longer than the buffer, lying lengths.
  seed("cert-retry", [](Writer& w) {
    Answers{w}.add(Fn::OpenSession, {behaves, fails(CKR_SESSION_HANDLE_INVALID), behaves,
                                     fails(CKR_TOKEN_NOT_PRESENT), fails(CKR_TOKEN_NOT_PRESENT)});
    Program().initialize().login(0).getCert(0).getCert(0).sign(digest).getCert(1).into(w);
  });
  seed("cert-open-writes-on-failure", [](Writer& w) {
    Answers{w}.add(Fn::OpenSession, {static_cast<std::uint8_t>(fails(CKR_GENERAL_ERROR) | fuzzinput::writesOnFailure |
                                                               fuzzinput::lies),
                                     1, 0, static_cast<std::uint8_t>(fails(CKR_GENERAL_ERROR) |
                                                                     fuzzinput::writesOnFailure)});
    Program().initialize().getCert(0).into(w);
  });
  seed("certificates", [](Writer& w) {
    const std::uint8_t pub = static_cast<std::uint8_t>(CKO_PUBLIC_KEY);
    const std::uint8_t cert = static_cast<std::uint8_t>(CKO_CERTIFICATE);
    model(w, {{1, true}, {0x80000002U, true}},
          {{pub, {1}, {}},
           {cert, {1}, certificate(700)},
           {pub, {2}, {}},
           {pub, {3}, {}},
           {cert, {3}, {}},
           {pub, Bytes(101, 4), {}},
           {cert, Bytes(101, 4), certificate(20)},
           {pub, Bytes(100, 5), {}},
           {cert, Bytes(100, 5), certificate(40)},
           {cert, Bytes(100, 5), certificate(50)},
           {pub, {}, {}},
           {cert, {}, certificate(5)}});
    Program p;
    p.initialize();
    for (std::uint8_t key = 0; key < 8; ++key) p.getCert(0, key);
    p.getCert(1, 0);
    p.into(w);
  });
  seed("attribute-lengths-lie", [](Writer& w) {
    // The key ID query reports 101 bytes, then 0xFFFFFFFF; the certificate
    // query reports CK_UNAVAILABLE_INFORMATION, then a value longer than its block.
    Answers{w}.add(Fn::GetAttributeValue,
                   {fuzzinput::lies, 6, fuzzinput::lies, 12, behaves, behaves, fuzzinput::lies, 0, 13, 13, behaves,
                    behaves, behaves, fuzzinput::lies, 3, 1, 9, 0});
    Program().initialize().getCert(0).getCert(0).getCert(0).getCert(0).into(w);
  });
  seed("search-lies", [](Writer& w) {
    // Found counts of 2 and 1001, a handle above 32 bits, a refused search start.
    Answers{w}.add(Fn::FindObjects, {fuzzinput::lies, 0, 2, 1, 0, fuzzinput::lies, 9, 4, 1, behaves,
                                     fails(CKR_OPERATION_NOT_INITIALIZED)});
    Answers{w}.add(Fn::FindObjectsInit, {behaves, behaves, fails(CKR_FUNCTION_FAILED)});
    Program().initialize().login(0).sign(digest).sign(digest, IndexArg::small, 1).getCert(0).decrypt(digest).into(w);
  });
  seed("slot-above-2-31", [](Writer& w) {
    Program().initialize().getTokens().getCertOfSlot(SlotArg::listed, 1).getCertOfSlot(SlotArg::raw32, 0x80000005U)
        .getCertOfSlot(SlotArg::topBit, 9).into(w);
  });

  // The VM refusing an allocation or a loan.
  seed("jni-failures", [](Writer& w) {
    Program p;
    p.initialize().failJni(1).getTokens().failJni(2).getTokenInfo(0).failJni(2, 1).getTokenInfo(0);
    p.failJni(4).getTokenInfo(0).failJni(3).login(0).login(0).failJni(3).sign(digest).failJni(0).sign(digest);
    p.failJni(0).getCert(0).logout();
    p.into(w);
  });

  return ok ? 0 : 1;
}
