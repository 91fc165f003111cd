// The fake's own behaviour: strict where a real token is strict, honest in the
// two-call protocols, and scriptable where a test needs a misbehaving module.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "fake_token.h"

namespace {

using fake::Bytes;
using fake::Call;
using fake::Operation;

// Shared ground for the tests below: the helpers drive the fake through its function list, as a
// library would, while the tests script and inspect it through the fake:: control calls. Helpers
// that return CK_RV leave the verdict to the caller, because many tests expect a refusal; the
// others check for CKR_OK themselves.
class FakeTokenTest : public ::testing::Test {
 protected:
  // The module's state is global to the process, so slots, scripts and the log would leak from one
  // test into the next without this. Nothing is torn down afterwards: a test may end with sessions
  // open or an operation active, and the next SetUp clears them.
  void SetUp() override { fake::reset(); }

  CK_FUNCTION_LIST& p11() { return *fake::functionList(); }

  // ASSERT_EQ returns from this helper only, not from the test that called it. After a failed
  // C_Initialize the test carries on, and its later calls fail with CKR_CRYPTOKI_NOT_INITIALIZED
  // as well.
  void initialize() { ASSERT_EQ(p11().C_Initialize(nullptr), CKR_OK); }

  // Opens a read-only session, since CKF_RW_SESSION is not passed; CKF_SERIAL_SESSION is mandatory
  // and its absence is refused. The check is EXPECT_EQ because ASSERT_EQ cannot be used in a
  // function that returns a value, so after a failure the caller still receives a handle, which
  // starts out as CK_INVALID_HANDLE.
  CK_SESSION_HANDLE open(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    EXPECT_EQ(p11().C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    return session;
  }

  // The PIN is taken by value because C_Login wants a pointer to non-const bytes. Its length
  // travels separately, with no terminator counted: "1234" is sent as 4 bytes and "" as a length
  // of 0.
  CK_RV login(CK_SESSION_HANDLE session, std::string pin) {
    return p11().C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                         static_cast<CK_ULONG>(pin.size()));
  }

  // All handles a search with this template finds, fetched one at a time.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> templ) {
    // The template vector is the helper's own copy, but its pValue pointers still lead to the
    // caller's variables, which must outlive this call. Init, the loop and Final form one complete
    // search, so a caller may search again on the same session straight away.
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(p11().C_FindObjectsInit(session, templ.data(), static_cast<CK_ULONG>(templ.size())), CKR_OK);
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    // The loop stops at the first answer that is not CKR_OK or that delivers no handle. With two
    // matches, C_FindObjects is called three times and the third call returns a count of 0.
    CK_ULONG count = 0;
    while (p11().C_FindObjects(session, &handle, 1, &count) == CKR_OK && count == 1) found.push_back(handle);
    // Ends the search. Without it the session would stay busy and the next C_FindObjectsInit,
    // C_SignInit or C_DecryptInit on it would answer CKR_OPERATION_ACTIVE.
    EXPECT_EQ(p11().C_FindObjectsFinal(session), CKR_OK);
    return found;
  }

  // Builds a mechanism without a parameter, the only form the fake takes for CKM_RSA_PKCS. The
  // type can be overridden so that a test can provoke CKR_MECHANISM_INVALID.
  CK_RV signInit(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type = CKM_RSA_PKCS) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    return p11().C_SignInit(session, &mechanism, key);
  }

  CK_RV decryptInit(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    return p11().C_DecryptInit(session, &mechanism, key);
  }

  // These are members and not constants passed in place because CK_ATTRIBUTE stores a pointer to
  // the value. Search templates point here, so the values need an address that lasts through the
  // whole test.
  CK_OBJECT_CLASS privateKeyClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
};

// Runs the 19 entries other than C_GetFunctionList and C_Initialize on a module that was never
// initialised, then checks the second C_Initialize and what C_Finalize leaves behind. The slot and
// key are added first, which works because control calls do not depend on C_Initialize.
TEST_F(FakeTokenTest, RefusesEveryCallButTwoBeforeInitializeAndTheSecondInitialize) {
  fake::Slot slot = fake::addSlot(1);
  CK_OBJECT_HANDLE key = slot.addRsaPrivateKey({0x01});
  CK_INFO info;
  CK_SLOT_INFO slotInfo;
  CK_TOKEN_INFO tokenInfo;
  CK_SESSION_INFO sessionInfo;
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE handle = 0;
  CK_ATTRIBUTE attribute = {CKA_ID, nullptr, 0};
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  CK_BYTE data[4] = {1, 2, 3, 4};
  CK_BYTE pin[] = {'1', '2', '3', '4'};
  CK_BYTE output[300];
  CK_ULONG outputLength = sizeof output;
  // The arguments are mostly plausible: slot 1 and the key exist and the buffers are large enough.
  // Session 1 does not exist, so an answer of CKR_SESSION_HANDLE_INVALID would show that an entry
  // looks at its handle before it looks at the module's state.
  const std::vector<std::pair<const char*, std::function<CK_RV()>>> calls = {
      {"C_Finalize", [&] { return p11().C_Finalize(nullptr); }},
      {"C_GetInfo", [&] { return p11().C_GetInfo(&info); }},
      {"C_GetSlotList", [&] { return p11().C_GetSlotList(CK_FALSE, slots, &count); }},
      {"C_GetSlotInfo", [&] { return p11().C_GetSlotInfo(1, &slotInfo); }},
      {"C_GetTokenInfo", [&] { return p11().C_GetTokenInfo(1, &tokenInfo); }},
      {"C_OpenSession", [&] { return p11().C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session); }},
      {"C_CloseSession", [&] { return p11().C_CloseSession(1); }},
      {"C_CloseAllSessions", [&] { return p11().C_CloseAllSessions(1); }},
      {"C_GetSessionInfo", [&] { return p11().C_GetSessionInfo(1, &sessionInfo); }},
      {"C_Login", [&] { return p11().C_Login(1, CKU_USER, pin, sizeof pin); }},
      {"C_Logout", [&] { return p11().C_Logout(1); }},
      {"C_FindObjectsInit", [&] { return p11().C_FindObjectsInit(1, &attribute, 1); }},
      {"C_FindObjects", [&] { return p11().C_FindObjects(1, &handle, 1, &count); }},
      {"C_FindObjectsFinal", [&] { return p11().C_FindObjectsFinal(1); }},
      {"C_GetAttributeValue", [&] { return p11().C_GetAttributeValue(1, key, &attribute, 1); }},
      {"C_SignInit", [&] { return p11().C_SignInit(1, &mechanism, key); }},
      {"C_Sign", [&] { return p11().C_Sign(1, data, sizeof data, output, &outputLength); }},
      {"C_DecryptInit", [&] { return p11().C_DecryptInit(1, &mechanism, key); }},
      {"C_Decrypt", [&] { return p11().C_Decrypt(1, data, sizeof data, output, &outputLength); }},
  };
  for (const auto& call : calls) EXPECT_EQ(call.second(), CKR_CRYPTOKI_NOT_INITIALIZED) << call.first;

  initialize();
  EXPECT_EQ(p11().C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // A logged-in session gives the following C_Finalize both a session and a login to end.
  session = open(1);
  ASSERT_EQ(login(session, "1234"), CKR_OK);

  // C_Finalize ends sessions and logins; a new C_Initialize starts afresh.
  ASSERT_EQ(p11().C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(p11().C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  initialize();
  // Checked after the second C_Initialize, so it also shows that starting again does not bring the
  // old session back. No session has been opened since, so the old handle cannot have been given
  // to a new one.
  EXPECT_FALSE(fake::sessionOpen(session));
  EXPECT_FALSE(slot.loggedIn());
  EXPECT_EQ(p11().C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
}

// The p11-kit proxy's and RPC client's way: every C_Initialize after the first
// answers CKR_OK and ends every session and login, on every slot; objects stay.
TEST_F(FakeTokenTest, AcceptingRepeatedInitializeStartsAfreshEachTime) {
  // Two slots are used so that the effect is seen across the module: slot 1 has a logged-in
  // session and slot 2 a session without login, and the repeated C_Initialize has to end both.
  fake::Slot first = fake::addSlot(1);
  fake::Slot second = fake::addSlot(2);
  CK_OBJECT_HANDLE key = first.addRsaPrivateKey({0x01});
  fake::acceptRepeatedInitialize(true);
  initialize();
  const CK_SESSION_HANDLE held = open(1);
  ASSERT_EQ(login(held, "1234"), CKR_OK);
  const CK_SESSION_HANDLE other = open(2);

  EXPECT_EQ(p11().C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(fake::isInitialized());
  EXPECT_FALSE(fake::sessionOpen(held));
  EXPECT_FALSE(fake::sessionOpen(other));
  EXPECT_FALSE(first.loggedIn());
  EXPECT_EQ(fake::openSessionCount(), 0u);
  // The login is gone too, so the private key would be refused in its own right.
  // CKR_SESSION_HANDLE_INVALID shows that the session handle is judged before the key.
  EXPECT_EQ(signInit(held, key), CKR_SESSION_HANDLE_INVALID);

  // The token and its keys are still there: a new session logs in and signs.
  const CK_SESSION_HANDLE fresh = open(1);
  // CKR_OK here confirms that the old login ended; a login that had survived would give
  // CKR_USER_ALREADY_LOGGED_IN. It is also needed by the next step, since a private key is
  // invisible without it.
  EXPECT_EQ(login(fresh, "1234"), CKR_OK);
  EXPECT_EQ(signInit(fresh, key), CKR_OK);
  EXPECT_EQ(second.sessionCount(), 0u);

  // Off again (and after reset()): the standard's answer, nothing ends.
  fake::acceptRepeatedInitialize(false);
  EXPECT_EQ(p11().C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_TRUE(fake::sessionOpen(fresh));
  EXPECT_TRUE(first.loggedIn());
  // Switched on once more just before reset(), so that the refusal below can only come from
  // reset() turning the setting off again.
  fake::acceptRepeatedInitialize(true);
  fake::reset();
  initialize();
  EXPECT_EQ(p11().C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

// Each table row starts at most one operation and then tries a second call. Starting anything
// while an operation is active gives CKR_OPERATION_ACTIVE, while continuing an operation other
// than the active one gives CKR_OPERATION_NOT_INITIALIZED, the same answer as with no operation at
// all.
TEST_F(FakeTokenTest, AllowsOneOperationPerSessionAndNoneUninitialised) {
  fake::Slot slot = fake::addSlot(1);
  CK_OBJECT_HANDLE key = slot.addRsaPrivateKey({0x01});
  initialize();
  CK_ATTRIBUTE templ = {CKA_CLASS, &privateKeyClass, sizeof privateKeyClass};
  CK_BYTE data[4] = {1, 2, 3, 4};
  CK_BYTE output[300];
  CK_ULONG outputLength = sizeof output;
  CK_OBJECT_HANDLE handle = 0;
  CK_ULONG found = 0;

  // The steps are named std::function objects because the rows below hold references to them. They
  // must stay alive until the loop over the rows is done.
  const std::function<CK_RV(CK_SESSION_HANDLE)> startFind = [&](CK_SESSION_HANDLE s) {
    return p11().C_FindObjectsInit(s, &templ, 1);
  };
  const std::function<CK_RV(CK_SESSION_HANDLE)> startSign = [&](CK_SESSION_HANDLE s) { return signInit(s, key); };
  const std::function<CK_RV(CK_SESSION_HANDLE)> startDecrypt = [&](CK_SESSION_HANDLE s) {
    return decryptInit(s, key);
  };
  const std::function<CK_RV(CK_SESSION_HANDLE)> sign = [&](CK_SESSION_HANDLE s) {
    return p11().C_Sign(s, data, sizeof data, output, &outputLength);
  };
  const std::function<CK_RV(CK_SESSION_HANDLE)> decrypt = [&](CK_SESSION_HANDLE s) {
    return p11().C_Decrypt(s, data, sizeof data, output, &outputLength);
  };
  const std::function<CK_RV(CK_SESSION_HANDLE)> findNext = [&](CK_SESSION_HANDLE s) {
    return p11().C_FindObjects(s, &handle, 1, &found);
  };
  const std::function<CK_RV(CK_SESSION_HANDLE)> findFinal = [&](CK_SESSION_HANDLE s) {
    return p11().C_FindObjectsFinal(s);
  };
  // An empty std::function converts to false, which the loop uses to skip the first step. Calling
  // it would throw std::bad_function_call.
  const std::function<CK_RV(CK_SESSION_HANDLE)> nothing;

  struct Case {
    const char* what;
    const std::function<CK_RV(CK_SESSION_HANDLE)>& first;  // empty: no operation started
    const std::function<CK_RV(CK_SESSION_HANDLE)>& second;
    CK_RV expected;
  };
  const Case cases[] = {
      {"sign init during a search", startFind, startSign, CKR_OPERATION_ACTIVE},
      {"decrypt init during a search", startFind, startDecrypt, CKR_OPERATION_ACTIVE},
      {"second search", startFind, startFind, CKR_OPERATION_ACTIVE},
      {"search during signing", startSign, startFind, CKR_OPERATION_ACTIVE},
      {"decrypt init during signing", startSign, startDecrypt, CKR_OPERATION_ACTIVE},
      {"second sign init", startSign, startSign, CKR_OPERATION_ACTIVE},
      {"sign init during decryption", startDecrypt, startSign, CKR_OPERATION_ACTIVE},
      {"sign without init", nothing, sign, CKR_OPERATION_NOT_INITIALIZED},
      {"decrypt without init", nothing, decrypt, CKR_OPERATION_NOT_INITIALIZED},
      {"find without init", nothing, findNext, CKR_OPERATION_NOT_INITIALIZED},
      {"find final without init", nothing, findFinal, CKR_OPERATION_NOT_INITIALIZED},
      {"sign during decryption", startDecrypt, sign, CKR_OPERATION_NOT_INITIALIZED},
      {"decrypt during signing", startSign, decrypt, CKR_OPERATION_NOT_INITIALIZED},
      {"search step during signing", startSign, findNext, CKR_OPERATION_NOT_INITIALIZED},
  };
  for (const Case& c : cases) {
    // Every row gets a session of its own. Closing it at the end of the row also ends the login,
    // since it is the token's last session, and that is why the login can succeed again in the
    // next row.
    CK_SESSION_HANDLE session = open(1);
    ASSERT_EQ(login(session, "1234"), CKR_OK) << c.what;
    if (c.first) {
      ASSERT_EQ(c.first(session), CKR_OK) << c.what;
    }
    EXPECT_EQ(c.second(session), c.expected) << c.what;
    // Closing the session is the only way out for an operation left active.
    ASSERT_EQ(p11().C_CloseSession(session), CKR_OK);
  }
}

TEST_F(FakeTokenTest, ListsSlotsInTwoCallsAndSeesASlotAddedBetweenThem) {
  fake::addSlot(1);
  // The slot without a token sits in the middle, so a listing with CK_TRUE has to skip it and keep
  // the order of the others: 1 and 7 out of 1, 0x80000005 and 7.
  fake::addSlot(0x80000005, false);
  fake::addSlot(7);
  initialize();
  std::array<CK_SLOT_ID, 8> slots{};
  CK_ULONG count = 0;

  // The first argument filters by token presence. CK_FALSE counts all three slots, CK_TRUE only
  // the two that hold a token.
  ASSERT_EQ(p11().C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(p11().C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);

  // On input count is the capacity in entries, on output the number needed. A capacity of 2 for
  // three slots is refused and count becomes 3, which the next call then passes on unchanged as a
  // sufficient capacity.
  count = 2;
  EXPECT_EQ(p11().C_GetSlotList(CK_FALSE, slots.data(), &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(p11().C_GetSlotList(CK_FALSE, slots.data(), &count), CKR_OK);
  EXPECT_EQ(std::vector<CK_SLOT_ID>(slots.begin(), slots.begin() + 3),
            (std::vector<CK_SLOT_ID>{1, 0x80000005, 7}));
  // The same capacity of 2 is enough here, because only the slots that pass the token filter are
  // counted against it.
  count = 2;
  ASSERT_EQ(p11().C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
  EXPECT_EQ(std::vector<CK_SLOT_ID>(slots.begin(), slots.begin() + 2), (std::vector<CK_SLOT_ID>{1, 7}));

  // A reader plugged in between the count and the list.
  fake::beforeCall(Call::GetSlotList, 2, [] { fake::addSlot(9); });
  // beforeCall counts from the moment it was registered, so this is call 1 and still sees three
  // slots. The next call is number 2: slot 9 is added just before it is handled, and the announced
  // capacity of 3 no longer covers the four slots.
  ASSERT_EQ(p11().C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(p11().C_GetSlotList(CK_FALSE, slots.data(), &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 4u);
  // The record keeps both directions of pulCount apart: count is the 3 passed in, outputLength the
  // 4 handed back.
  const fake::CallRecord last = fake::log().back();
  EXPECT_EQ(last.count, 3u);
  EXPECT_EQ(last.outputLength, 4u);
  EXPECT_FALSE(last.listNull);
}

TEST_F(FakeTokenTest, ReadsAttributesInTwoCalls) {
  fake::Slot slot = fake::addSlot(1);
  const Bytes der = {0x30, 0x03, 0x02, 0x01, 0x05};
  // No login is needed to read this object, because a certificate is added with CKA_PRIVATE false.
  // Its ID has 2 bytes and its value 5, the lengths expected below.
  CK_OBJECT_HANDLE certificate = slot.addCertificate({0xA1, 0xA2}, der);
  initialize();
  CK_SESSION_HANDLE session = open(1);

  CK_ATTRIBUTE lengths[] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
  ASSERT_EQ(p11().C_GetAttributeValue(session, certificate, lengths, 2), CKR_OK);
  EXPECT_EQ(lengths[0].ulValueLen, 2u);
  EXPECT_EQ(lengths[1].ulValueLen, 5u);

  CK_BYTE id[2];
  CK_BYTE value[4];
  // The ID fits exactly, while the value needs 5 bytes and gets 4. One attribute that does not fit
  // decides the result of the call but does not stop the others from being answered, so the ID
  // must still arrive in full.
  CK_ATTRIBUTE tooSmall[] = {{CKA_ID, id, sizeof id}, {CKA_VALUE, value, sizeof value}};
  EXPECT_EQ(p11().C_GetAttributeValue(session, certificate, tooSmall, 2), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(tooSmall[0].ulValueLen, 2u);
  EXPECT_EQ(Bytes(id, id + 2), (Bytes{0xA1, 0xA2}));
  EXPECT_EQ(tooSmall[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  CK_BYTE exact[5];
  // The same rule with an attribute the certificate lacks: CKA_VALUE is read as usual, and
  // CKA_MODULUS gets CK_UNAVAILABLE_INFORMATION as its length, even though it was only a length
  // query.
  CK_ATTRIBUTE read[] = {{CKA_VALUE, exact, sizeof exact}, {CKA_MODULUS, nullptr, 0}};
  EXPECT_EQ(p11().C_GetAttributeValue(session, certificate, read, 2), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(Bytes(exact, exact + 5), der);
  EXPECT_EQ(read[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  // A module that claims 40 bytes of value while the buffer holds 3 writes none past it.
  fake::reportAttributeLength(certificate, CKA_VALUE, 40, fake::AttributeRead::values);
  // The array is larger than the 3 bytes announced below and filled with 0xEE, so a byte written
  // too far lands in the test's own memory and shows up as a changed filler.
  std::array<CK_BYTE, 16> buffer;
  buffer.fill(0xEE);
  CK_ATTRIBUTE lying = {CKA_VALUE, buffer.data(), 3};
  ASSERT_EQ(p11().C_GetAttributeValue(session, certificate, &lying, 1), CKR_OK);
  EXPECT_EQ(lying.ulValueLen, 40u);
  // min(5 true bytes, 3 announced) gives 3 bytes written, so the fourth must still be the filler,
  // although the call claims 40.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), (Bytes{0x30, 0x03, 0x02, 0xEE}));
  // The script was limited to AttributeRead::values, so a query with a null pValue still reports
  // the true length of 5.
  CK_ATTRIBUTE honestLength = {CKA_VALUE, nullptr, 0};
  ASSERT_EQ(p11().C_GetAttributeValue(session, certificate, &honestLength, 1), CKR_OK);
  EXPECT_EQ(honestLength.ulValueLen, 5u);

  const fake::CallRecord last = fake::log().back();
  ASSERT_EQ(last.attributes.size(), 1u);
  EXPECT_EQ(last.object, certificate);
  EXPECT_TRUE(last.attributes[0].valueNull);
  EXPECT_EQ(last.attributes[0].answeredLength, 5u);
}

// Follows one login through its life: refused PINs, success, its effect on the token's other
// session and on another token, and its two ways out, closing the last session and
// C_CloseAllSessions.
TEST_F(FakeTokenTest, LoginBelongsToTheTokenAndEndsWithItsLastSession) {
  fake::Slot slot = fake::addSlot(1);
  fake::Slot other = fake::addSlot(2);
  slot.addRsaPrivateKey({0x01});
  slot.addRsaPublicKey({0x01});
  initialize();
  CK_SESSION_HANDLE first = open(1);
  CK_SESSION_HANDLE second = open(1);
  CK_SESSION_HANDLE elsewhere = open(2);
  // Counts the private keys a session can see. Objects hidden by a missing login are left out of
  // the results and cause no error, so the count is 0 and not a failed search.
  auto privateKeys = [&](CK_SESSION_HANDLE session) {
    return find(session, {{CKA_CLASS, &privateKeyClass, sizeof privateKeyClass}}).size();
  };

  // Same bytes and same length, nothing less.
  for (const char* pin : {"1235", "123", "12345", ""}) {
    EXPECT_EQ(login(first, pin), CKR_PIN_INCORRECT) << '"' << pin << '"';
  }
  EXPECT_EQ(privateKeys(first), 0u);
  EXPECT_EQ(p11().C_Logout(first), CKR_USER_NOT_LOGGED_IN);

  ASSERT_EQ(login(first, "1234"), CKR_OK);
  // The wrong PIN is deliberate: the existing login is noticed before the PIN is compared, so the
  // answer is not CKR_PIN_INCORRECT.
  EXPECT_EQ(login(second, "wrong"), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(privateKeys(second), 1u);
  EXPECT_FALSE(other.loggedIn());
  EXPECT_EQ(privateKeys(elsewhere), 0u);

  // The login was made through this session but belongs to the token, so it survives as long as
  // the second session is open.
  ASSERT_EQ(p11().C_CloseSession(first), CKR_OK);
  EXPECT_TRUE(slot.loggedIn());
  ASSERT_EQ(p11().C_CloseSession(second), CKR_OK);
  EXPECT_FALSE(slot.loggedIn());

  CK_SESSION_HANDLE third = open(1);
  CK_SESSION_HANDLE fourth = open(1);
  ASSERT_EQ(login(third, "1234"), CKR_OK);
  ASSERT_EQ(p11().C_CloseAllSessions(1), CKR_OK);
  EXPECT_EQ(slot.sessionCount(), 0u);
  EXPECT_FALSE(slot.loggedIn());
  EXPECT_EQ(p11().C_Logout(fourth), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(other.sessions(), std::vector<CK_SESSION_HANDLE>{elsewhere});
  // A new session after C_CloseAllSessions must start without a login: the private key is hidden
  // again, and C_Logout now fails for the missing login and not for the handle, as it did with the
  // closed session above.
  CK_SESSION_HANDLE fifth = open(1);
  EXPECT_EQ(privateKeys(fifth), 0u);
  EXPECT_EQ(p11().C_Logout(fifth), CKR_USER_NOT_LOGGED_IN);

  // callsTo returns a vector by value, so the record has to be copied; a reference into that
  // temporary would dangle after this line. The last login was the one made through third.
  const fake::CallRecord loginCall = fake::callsTo(Call::Login).back();
  EXPECT_EQ(loginCall.session, third);
  EXPECT_EQ(loginCall.userType, CKU_USER);
  EXPECT_EQ(loginCall.pin, (Bytes{'1', '2', '3', '4'}));
  EXPECT_EQ(loginCall.pinLength, 4u);
}

TEST_F(FakeTokenTest, SearchesMatchAttributeBytesAndLengthsInTheOrderObjectsWereAdded) {
  fake::Slot slot = fake::addSlot(1);
  // The token mixes two RSA private keys with an EC private key and a public key, and a second
  // token holds a further RSA key. The first row may return only the two RSA private keys of slot
  // 1, in the order they were added.
  CK_OBJECT_HANDLE first = slot.addRsaPrivateKey({0x01});
  slot.addObject({{CKA_CLASS, fake::ulongValue(CKO_PRIVATE_KEY)},
                  {CKA_KEY_TYPE, fake::ulongValue(CKK_EC)},
                  {CKA_PRIVATE, fake::boolValue(true)}});
  CK_OBJECT_HANDLE public1 = slot.addRsaPublicKey({0x01});
  CK_OBJECT_HANDLE second = slot.addRsaPrivateKey({0x02});
  fake::addSlot(2).addRsaPrivateKey({0x03});
  initialize();
  CK_SESSION_HANDLE session = open(1);
  ASSERT_EQ(login(session, "1234"), CKR_OK);

  CK_OBJECT_CLASS publicKeyClass = CKO_PUBLIC_KEY;
  CK_BYTE id1[] = {0x01};
  // Begins with the same byte as the real ID {0x01} but is one byte longer, so a comparison that
  // looked only at the common prefix would wrongly match.
  CK_BYTE id1Longer[] = {0x01, 0x00};
  struct Case {
    const char* what;
    // These attributes hold pointers to the fixture's members and to the locals above, so those
    // variables must not go out of scope before the loop has run.
    std::vector<CK_ATTRIBUTE> templ;
    std::vector<CK_OBJECT_HANDLE> expected;
  };
  const Case cases[] = {
      {"RSA private keys", {{CKA_CLASS, &privateKeyClass, sizeof privateKeyClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa}},
       {first, second}},
      {"class one byte short", {{CKA_CLASS, &privateKeyClass, sizeof privateKeyClass - 1}}, {}},
      {"key type one byte short", {{CKA_KEY_TYPE, &rsa, sizeof rsa - 1}}, {}},
      {"public key by ID", {{CKA_CLASS, &publicKeyClass, sizeof publicKeyClass}, {CKA_ID, id1, sizeof id1}}, {public1}},
      {"ID with a byte more", {{CKA_ID, id1Longer, sizeof id1Longer}}, {}},
      {"attribute no object has", {{CKA_MODULUS, id1, sizeof id1}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(find(session, c.templ), c.expected) << c.what;

  // The first C_FindObjectsInit belongs to the first row, which explains the two attributes
  // expected in its record.
  const fake::CallRecord init = fake::callsTo(Call::FindObjectsInit).at(0);
  EXPECT_EQ(init.count, 2u);
  ASSERT_EQ(init.attributes.size(), 2u);
  EXPECT_EQ(init.attributes[0].type, static_cast<CK_ATTRIBUTE_TYPE>(CKA_CLASS));
  EXPECT_EQ(init.attributes[0].length, sizeof(CK_ULONG));
  EXPECT_EQ(init.attributes[0].value, fake::ulongValue(CKO_PRIVATE_KEY));
}

TEST_F(FakeTokenTest, SignAndDecryptFollowTheTwoCallProtocol) {
  fake::Slot slot = fake::addSlot(1);
  // A first key that must not be used. Signing with the second one makes a mix-up visible, because
  // the key handle goes into the fake's output.
  slot.addRsaPrivateKey({0x01});
  CK_OBJECT_HANDLE key = slot.addRsaPrivateKey({0x02});
  initialize();
  CK_SESSION_HANDLE session = open(1);
  ASSERT_EQ(login(session, "1234"), CKR_OK);
  Bytes data = {'d', 'i', 'g', 'e', 's', 't'};
  std::array<CK_BYTE, 1000> output{};

  ASSERT_EQ(signInit(session, key), CKR_OK);
  const fake::CallRecord init = fake::callsTo(Call::SignInit).at(0);
  EXPECT_EQ(init.object, key);
  EXPECT_EQ(init.mechanism, static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS));
  EXPECT_EQ(init.mechanismParameter, nullptr);
  // A null output pointer asks for the length only. The answer is 256, the default modulusBytes,
  // and the operation stays active for the calls that follow.
  CK_ULONG length = 0;
  ASSERT_EQ(p11().C_Sign(session, data.data(), 6, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 256u);
  // One byte less than needed. The refusal reports the required 256 and leaves signing active, so
  // the caller can retry without another C_SignInit.
  length = 255;
  EXPECT_EQ(p11().C_Sign(session, data.data(), 6, output.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(fake::activeOperation(session), Operation::sign);
  length = 1000;
  ASSERT_EQ(p11().C_Sign(session, data.data(), 6, output.data(), &length), CKR_OK);
  ASSERT_EQ(length, 256u);
  EXPECT_EQ(Bytes(output.begin(), output.begin() + 256), fake::expectedSignature(key, data));
  EXPECT_EQ(fake::activeOperation(session), Operation::none);
  const fake::CallRecord signCall = fake::log().back();
  EXPECT_EQ(signCall.input, data);
  EXPECT_EQ(signCall.outputCapacity, 1000u);
  EXPECT_EQ(signCall.outputLength, 256u);

  // Too long for PKCS #1 v1.5 padding in 256 bytes: the operation ends.
  Bytes tooLong(246, 0x11);
  // The limit is modulusBytes - 11, here 256 - 11 = 245, so 246 bytes are one too many. Unlike a
  // short buffer, this failure ends the operation, and without that the C_DecryptInit further down
  // would answer CKR_OPERATION_ACTIVE.
  ASSERT_EQ(signInit(session, key), CKR_OK);
  length = 1000;
  EXPECT_EQ(p11().C_Sign(session, tooLong.data(), 246, output.data(), &length), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(fake::activeOperation(session), Operation::none);

  const Bytes plaintext = {'s', 'e', 'c', 'r', 'e', 't'};
  // The fake's transform undoes itself when input and output have equal length, so this 6-byte
  // ciphertext decrypts to the 6-byte plaintext. It has to be made before setOutputLength is
  // called, which would break that symmetry.
  Bytes ciphertext = fake::ciphertextFor(key, plaintext);
  ASSERT_EQ(decryptInit(session, key), CKR_OK);
  length = 1000;
  ASSERT_EQ(p11().C_Decrypt(session, ciphertext.data(), 6, output.data(), &length), CKR_OK);
  EXPECT_EQ(Bytes(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(length)), plaintext);

  // From here on C_Decrypt produces 200 bytes for any key. A capacity of 128 is therefore refused
  // with 200 as the required length, and the second C_DecryptInit proves that the operation is
  // still waiting for its retry.
  fake::setOutputLength(Call::Decrypt, 200);
  ASSERT_EQ(decryptInit(session, key), CKR_OK);
  length = 128;
  EXPECT_EQ(p11().C_Decrypt(session, ciphertext.data(), 6, output.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 200u);
  EXPECT_EQ(decryptInit(session, key), CKR_OPERATION_ACTIVE);
}

// Varies one thing at a time: the installed pair, the same key with another input, and another key
// with the same input. Only the first may give the installed bytes; the other two must fall back
// to the computed transform.
TEST_F(FakeTokenTest, AnInstalledSignatureAnswersItsInputOnlyAndWithItsKeyOnly) {
  fake::Slot slot = fake::addSlot(1);
  CK_OBJECT_HANDLE first = slot.addRsaPrivateKey({0x01});
  CK_OBJECT_HANDLE second = slot.addRsaPrivateKey({0x02});
  initialize();
  CK_SESSION_HANDLE session = open(1);
  ASSERT_EQ(login(session, "1234"), CKR_OK);
  const Bytes proof = {'p', 'r', 'o', 'o', 'f'};
  const Bytes other = {'o', 't', 'h', 'e', 'r'};
  // As long as the key's default modulusBytes, so the installed signature has the same length as a
  // computed one and the rows differ in content only.
  const Bytes installed(256, 0x5A);
  fake::setSignature(first, proof, installed);

  struct Case {
    CK_OBJECT_HANDLE key;
    Bytes input;
    Bytes expected;
  };
  const Case cases[] = {
      {first, proof, installed},
      {first, other, fake::transform(first, other, 256)},
      {second, proof, fake::transform(second, proof, 256)},
  };
  for (const Case& c : cases) {
    std::array<CK_BYTE, 1000> output{};
    CK_ULONG length = 1000;
    ASSERT_EQ(signInit(session, c.key), CKR_OK);
    // C_Sign takes a pointer to non-const data while the table row is const, so the input is
    // copied first.
    Bytes input = c.input;
    ASSERT_EQ(p11().C_Sign(session, input.data(), static_cast<CK_ULONG>(input.size()), output.data(), &length), CKR_OK);
    EXPECT_EQ(Bytes(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(length)), c.expected);
    // Keeps the control call in step with C_Sign itself; other tests rely on expectedSignature to
    // know what was written.
    EXPECT_EQ(fake::expectedSignature(c.key, c.input), c.expected);
  }
}

TEST_F(FakeTokenTest, ReportedOutputLengthNeverWritesPastTheBuffer) {
  fake::Slot slot = fake::addSlot(1);
  CK_OBJECT_HANDLE key = slot.addRsaPrivateKey({0x01});
  initialize();
  CK_SESSION_HANDLE session = open(1);
  ASSERT_EQ(login(session, "1234"), CKR_OK);
  // Both settings are needed. Without this one only 256 bytes would be produced, and the write
  // would stop long before the announced end of the buffer, so the test could not reveal an
  // overrun.
  fake::setOutputLength(Call::Sign, 1200);
  fake::reportOutputLength(Call::Sign, 1200);
  Bytes data = {1, 2, 3};
  // 1000 bytes are announced as the output buffer, and the remaining 16 are a guard area filled
  // with 0xEE.
  std::array<CK_BYTE, 1016> area;
  area.fill(0xEE);

  ASSERT_EQ(signInit(session, key), CKR_OK);
  CK_ULONG length = 1000;
  ASSERT_EQ(p11().C_Sign(session, data.data(), 3, area.data(), &length), CKR_OK);
  // The length claims 1200 although min(1200 produced, 1000 announced) = 1000 bytes were written.
  // The data must be the start of the full signature and the 16 guard bytes must be untouched.
  EXPECT_EQ(length, 1200u);
  const Bytes expected = fake::expectedSignature(key, data);
  EXPECT_EQ(Bytes(area.begin(), area.begin() + 1000), Bytes(expected.begin(), expected.begin() + 1000));
  EXPECT_EQ(Bytes(area.begin() + 1000, area.end()), Bytes(16, 0xEE));
  EXPECT_EQ(fake::activeOperation(session), Operation::none);
}

// Covers three things: how skip and repeat choose the failing calls, how two scripts for one call
// queue up, and what an injected failure does to module state and to an active operation.
TEST_F(FakeTokenTest, ScriptedFailuresHitTheChosenCallsAndChangeNothing) {
  struct Case {
    const char* what;
    fake::Repeat repeat;
    unsigned skip;
    // Worked example for times(2) with a skip of 1: call 1 passes, calls 2 and 3 fail, calls 4 and
    // 5 pass again.
    std::vector<bool> fails;  // for five calls in a row
  };
  const Case cases[] = {
      {"once", fake::once, 0, {true, false, false, false, false}},
      {"third call only", fake::once, 2, {false, false, true, false, false}},
      {"twice after one", fake::times(2), 1, {false, true, true, false, false}},
      {"always", fake::always, 0, {true, true, true, true, true}},
  };
  CK_SLOT_INFO info;
  for (const Case& c : cases) {
    // Without a reset in each round, scripts and log records of earlier rows would carry over into
    // the next row's five calls. It also drops the slot and the initialised state, so both are set
    // up again.
    fake::reset();
    fake::addSlot(1);
    initialize();
    fake::failCall(Call::GetSlotInfo, CKR_DEVICE_ERROR, c.repeat, c.skip);
    std::vector<bool> fails;
    for (int i = 0; i < 5; ++i) fails.push_back(p11().C_GetSlotInfo(1, &info) == CKR_DEVICE_ERROR);
    EXPECT_EQ(fails, c.fails) << c.what;
    // The log has to tell the same story: the injected flag is set on exactly the calls that
    // failed.
    std::vector<bool> injected;
    for (const auto& record : fake::callsTo(Call::GetSlotInfo)) injected.push_back(record.injected);
    EXPECT_EQ(injected, c.fails) << c.what;
  }

  fake::reset();
  fake::Slot slot = fake::addSlot(1);
  CK_OBJECT_HANDLE key = slot.addRsaPrivateKey({0x01});
  // Scripted before the module is initialised. The failed attempt must leave it uninitialised, so
  // that the plain retry two lines down is a first C_Initialize and succeeds.
  fake::failCall(Call::Initialize, CKR_GENERAL_ERROR);
  EXPECT_EQ(p11().C_Initialize(nullptr), CKR_GENERAL_ERROR);
  EXPECT_FALSE(fake::isInitialized());
  initialize();
  // Two scripts for one call take their turns in the order given.
  fake::failCall(Call::OpenSession, CKR_SESSION_COUNT);
  // Both scripts would hit the next call. The earlier one takes it, and this one moves on to the
  // call after that.
  fake::failCall(Call::OpenSession, CKR_DEVICE_MEMORY);
  CK_SESSION_HANDLE session = 0;
  EXPECT_EQ(p11().C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_SESSION_COUNT);
  EXPECT_EQ(p11().C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_DEVICE_MEMORY);
  EXPECT_EQ(slot.sessionCount(), 0u);
  session = open(1);
  ASSERT_EQ(login(session, "1234"), CKR_OK);

  // A refused C_Sign ends the operation unless it only asked for more room.
  CK_BYTE data[3] = {1, 2, 3};
  CK_BYTE output[256];
  CK_ULONG length = sizeof output;
  ASSERT_EQ(signInit(session, key), CKR_OK);
  fake::failCall(Call::Sign, CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(p11().C_Sign(session, data, 3, output, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(fake::activeOperation(session), Operation::sign);
  // No new C_SignInit is needed, because the injected CKR_BUFFER_TOO_SMALL left signing active.
  // This second failure is of another kind and ends it.
  fake::failCall(Call::Sign, CKR_DEVICE_ERROR);
  EXPECT_EQ(p11().C_Sign(session, data, 3, output, &length), CKR_DEVICE_ERROR);
  EXPECT_EQ(fake::activeOperation(session), Operation::none);
}

TEST_F(FakeTokenTest, RefusesUnknownHandlesSlotsKeysAndMechanisms) {
  fake::Slot slot = fake::addSlot(1);
  fake::addSlot(2, false);
  CK_OBJECT_HANDLE privateKey = slot.addRsaPrivateKey({0x01});
  CK_OBJECT_HANDLE publicKey = slot.addRsaPublicKey({0x01});
  // Has no CKA_PRIVATE, so it counts as public and can be seen without a login. Its class suits
  // signing but its key type does not, which is what the check after the login is about.
  CK_OBJECT_HANDLE ecKey = slot.addObject({{CKA_CLASS, fake::ulongValue(CKO_PRIVATE_KEY)},
                                           {CKA_KEY_TYPE, fake::ulongValue(CKK_EC)}});
  CK_OBJECT_HANDLE foreignKey = fake::addSlot(3).addRsaPrivateKey({0x01});
  initialize();
  // Deliberately not logged in while the table runs: the rows about hidden private keys depend on
  // it. Rows about mechanisms use the public key, which this session can see.
  CK_SESSION_HANDLE session = open(1);
  CK_SESSION_HANDLE handle = 0;
  CK_TOKEN_INFO tokenInfo;
  CK_SLOT_INFO slotInfo;
  CK_ATTRIBUTE attribute = {CKA_ID, nullptr, 0};
  CK_BYTE parameter[1] = {0};
  CK_MECHANISM withParameter = {CKM_RSA_PKCS, parameter, sizeof parameter};

  const std::vector<std::tuple<const char*, std::function<CK_RV()>, CK_RV>> cases = {
      {"open on unknown slot", [&] { return p11().C_OpenSession(9, CKF_SERIAL_SESSION, nullptr, nullptr, &handle); },
       CKR_SLOT_ID_INVALID},
      {"open on empty slot", [&] { return p11().C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &handle); },
       CKR_TOKEN_NOT_PRESENT},
      {"open without serial flag", [&] { return p11().C_OpenSession(1, 0, nullptr, nullptr, &handle); },
       CKR_SESSION_PARALLEL_NOT_SUPPORTED},
      {"token info of empty slot", [&] { return p11().C_GetTokenInfo(2, &tokenInfo); }, CKR_TOKEN_NOT_PRESENT},
      {"slot info of unknown slot", [&] { return p11().C_GetSlotInfo(9, &slotInfo); }, CKR_SLOT_ID_INVALID},
      {"close unknown session", [&] { return p11().C_CloseSession(session + 100); }, CKR_SESSION_HANDLE_INVALID},
      {"login as security officer", [&] { return p11().C_Login(session, CKU_SO, parameter, 1); },
       CKR_USER_TYPE_INVALID},
      {"read object of another token", [&] { return p11().C_GetAttributeValue(session, foreignKey, &attribute, 1); },
       CKR_OBJECT_HANDLE_INVALID},
      {"private key not logged in", [&] { return signInit(session, privateKey); }, CKR_KEY_HANDLE_INVALID},
      {"private key not logged in, read", [&] { return p11().C_GetAttributeValue(session, privateKey, &attribute, 1); },
       CKR_OBJECT_HANDLE_INVALID},
      {"another mechanism", [&] { return signInit(session, publicKey, CKM_SHA256_RSA_PKCS); }, CKR_MECHANISM_INVALID},
      {"mechanism with parameter", [&] { return p11().C_SignInit(session, &withParameter, publicKey); },
       CKR_MECHANISM_PARAM_INVALID},
      {"sign with public key", [&] { return signInit(session, publicKey); }, CKR_KEY_TYPE_INCONSISTENT},
      {"unknown key", [&] { return signInit(session, 0x7777); }, CKR_KEY_HANDLE_INVALID},
  };
  for (const auto& c : cases) EXPECT_EQ(std::get<1>(c)(), std::get<2>(c)) << std::get<0>(c);

  ASSERT_EQ(login(session, "1234"), CKR_OK);
  // Refused for its key type, and no operation may be left active by the refusal, or the
  // C_DecryptInit on the next line would fail with CKR_OPERATION_ACTIVE.
  EXPECT_EQ(signInit(session, ecKey), CKR_KEY_TYPE_INCONSISTENT);
  // The very key that was an unknown handle in the table is accepted now that the user is logged
  // in.
  EXPECT_EQ(decryptInit(session, privateKey), CKR_OK);
  // Only the session opened at the start may exist; the three refused C_OpenSession calls must not
  // have left one behind.
  EXPECT_EQ(fake::openSessionCount(), 1u);
}

TEST_F(FakeTokenTest, RecordsFollowTheScriptAndTheLiveState) {
  fake::Slot slot = fake::addSlot(0x80000005);
  // The serial number fills its 16-byte field completely, so the record has neither a blank nor a
  // zero at its end. Readers must go by the field width, as the checks below do.
  slot.setDescription("Reader A").setLabel("alpha").setSerial(std::string("0123456789ABCDEF"));
  CK_INFO& info = fake::moduleInfo();
  fake::setText(info.libraryDescription, std::string(32, 'D'));
  // The explicit length of 5 is needed, since a string built from the literal alone would stop at
  // the embedded zero. Padding fills the rest of the field: 5 + 27 blanks = 32.
  fake::setText(info.manufacturerID, std::string("ab\0cd", 5));
  initialize();

  CK_INFO reported{};
  ASSERT_EQ(p11().C_GetInfo(&reported), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reported.libraryDescription), 32), std::string(32, 'D'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reported.manufacturerID), 32),
            std::string("ab\0cd", 5) + std::string(27, ' '));

  fake::setNextSessionHandles({0x80000001});
  // Takes the one scripted handle, whose top bit is set in 32 bits. The next session gets 1, so a
  // scripted handle does not advance the counter.
  CK_SESSION_HANDLE topBit = open(0x80000005);
  EXPECT_EQ(topBit, 0x80000001u);
  CK_SESSION_HANDLE counted = open(0x80000005);
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(fake::callsTo(Call::OpenSession).at(0).flags, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION));

  CK_TOKEN_INFO token{};
  ASSERT_EQ(p11().C_GetTokenInfo(0x80000005, &token), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 32), "alpha" + std::string(27, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.serialNumber), 16), "0123456789ABCDEF");
  EXPECT_EQ(token.ulSessionCount, 2u);

  // The token leaves right before C_GetTokenInfo, after C_GetSlotInfo saw it.
  fake::beforeCall(Call::GetTokenInfo, 1, [&] { slot.removeToken(); });
  // The action waits for C_GetTokenInfo, so this first C_GetSlotInfo still reports the token. The
  // call after it triggers the removal and already sees the empty slot.
  CK_SLOT_INFO slotInfo{};
  ASSERT_EQ(p11().C_GetSlotInfo(0x80000005, &slotInfo), CKR_OK);
  EXPECT_NE(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slotInfo.slotDescription), 8), "Reader A");
  EXPECT_EQ(p11().C_GetTokenInfo(0x80000005, &token), CKR_TOKEN_NOT_PRESENT);
  ASSERT_EQ(p11().C_GetSlotInfo(0x80000005, &slotInfo), CKR_OK);
  EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
  // Taking the token out closed its sessions too, even though no close call was made.
  EXPECT_FALSE(fake::sessionOpen(topBit));

  // Wider than 32 bits where CK_ULONG is 64-bit.
  const CK_SLOT_ID wide = ~CK_SLOT_ID{0} - 4;
  fake::addSlot(wide);
  EXPECT_NE(open(wide), CK_INVALID_HANDLE);
}

TEST_F(FakeTokenTest, HolesAndUnsupportedEntries) {
  initialize();
  CK_BYTE data[1] = {0};
  CK_ULONG length = 0;
  // Session 0 is not open, yet the answer is about the function: an unimplemented entry does not
  // look at its arguments. The log still names it, which helps to find an unexpected call.
  EXPECT_EQ(p11().C_Digest(0, data, 1, nullptr, &length), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(fake::callNames().back(), "C_Digest");
  EXPECT_EQ(fake::log().back().call, Call::Unsupported);

  fake::removeEntry(Call::GetInfo);
  EXPECT_EQ(p11().C_GetInfo, nullptr);
  // The address is kept to show that reset() repairs the list in place. A library that fetched the
  // pointer once keeps using it across tests, so a new list would leave it with the hole.
  CK_FUNCTION_LIST_PTR before = fake::functionList();
  fake::reset();
  EXPECT_EQ(fake::functionList(), before);
  EXPECT_NE(p11().C_GetInfo, nullptr);

  fake::handOutNullList();
  // Starts out non-null, so the null seen afterwards must have been written by the call. The
  // module is uninitialised after reset(), which C_GetFunctionList does not mind.
  CK_FUNCTION_LIST_PTR list = before;
  EXPECT_EQ(p11().C_GetFunctionList(&list), CKR_OK);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
