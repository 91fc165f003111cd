package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Set;
import java.util.function.IntFunction;
import java.util.function.Supplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import qorvex.Token;

/**
 * The order of use through OpenSC's pkcs11-spy in front of the SoftHSM2 fixture token
 * (tests/fixture/pkcs11-spy.sh): after each Token call, the calls the spy wrote to its trace
 * (PKCS11SPY_OUTPUT) since the one before are exactly the module calls that Token call makes, with
 * their results. The fixture's token lists k0 first among both its private and public keys.
 */
class ModuleTraceTest {
  private static final Pattern CALL = Pattern.compile("(?m)^\\d+: (C_\\w+)$");
  private static final Pattern RETURNED = Pattern.compile("(?m)^Returned:\\s+(\\d+)");
  private static final Pattern SLOT_COUNT = Pattern.compile("\\[out\\] \\*pulCount = 0x([0-9a-fA-F]+)");

  /** One module call as the spy logged it: its name, its result, and its lines. */
  private static final class Call {
    final String name;
    final long result;
    final String text;

    Call(String name, long result, String text) {
      this.name = name;
      this.result = result;
      this.text = text;
    }

    /** The name, with the result behind it when the call failed. */
    String shown() {
      return result == 0 ? name : name + " 0x" + Long.toHexString(result);
    }
  }

  private static final class Trace {
    final Path file;
    int read;

    Trace(Path file) {
      this.file = file;
    }

    /** The calls logged since the last look. */
    List<Call> since() throws IOException {
      String text = Files.readString(file, StandardCharsets.ISO_8859_1);
      String fresh = text.substring(read);
      read = text.length();
      List<Call> calls = new ArrayList<>();
      Matcher call = CALL.matcher(fresh);
      List<int[]> starts = new ArrayList<>();
      while (call.find()) starts.add(new int[] {call.start(), call.end()});
      for (int i = 0; i < starts.size(); i++) {
        int end = i + 1 < starts.size() ? starts.get(i + 1)[0] : fresh.length();
        String section = fresh.substring(starts.get(i)[0], end);
        Matcher returned = RETURNED.matcher(section);
        assertTrue(returned.find(), "the trace gives no result for " + section);
        calls.add(new Call(fresh.substring(starts.get(i)[0], starts.get(i)[1]).replaceFirst("^\\d+: ", ""),
            Long.parseLong(returned.group(1)), section));
      }
      return calls;
    }
  }

  private static List<String> calls(String... names) {
    return List.of(names);
  }

  /** The search of one key class or of certificates that finds `found` objects. */
  private static List<String> search(int found) {
    List<String> names = new ArrayList<>();
    names.add("C_FindObjectsInit");
    names.addAll(Collections.nCopies(found + 1, "C_FindObjects"));
    names.add("C_FindObjectsFinal");
    return names;
  }

  @SafeVarargs
  private static List<String> join(List<String>... parts) {
    List<String> all = new ArrayList<>();
    for (List<String> part : parts) all.addAll(part);
    return all;
  }

  /**
   * A Token call, what it must return, and the module calls it must make, given the number of
   * slots the module reported if the call listed them.
   */
  private static final class Step {
    final String what;
    final Supplier<Object> action;
    final Object expected;
    final IntFunction<List<String>> moduleCalls;

    Step(String what, Supplier<Object> action, Object expected, IntFunction<List<String>> moduleCalls) {
      this.what = what;
      this.action = action;
      this.expected = expected;
      this.moduleCalls = moduleCalls;
    }
  }

  @Test
  void eachTokenCallMakesItsModuleCallsAndTheTraceHoldsThePin() throws IOException {
    // Set by tests/fixture/pkcs11-spy.sh, which runs this group.
    Path file = Path.of(Fixture.setting("PKCS11SPY_OUTPUT"));
    assertEquals(Set.of(PosixFilePermission.OWNER_READ, PosixFilePermission.OWNER_WRITE),
        Files.getPosixFilePermissions(file), "the trace file is the owner's alone");
    int slot = SoftHsm.SLOT;
    byte[] pin = SoftHsm.PIN;
    byte[] cert0 = SoftHsm.CERT0;
    byte[] wrongPin = (SoftHsm.pinText() + "9").getBytes(StandardCharsets.UTF_8);
    byte[] digestInfo = DigestInfos.sha256("traced".getBytes(StandardCharsets.UTF_8));
    byte[] plaintext = "decrypted through the spy".getBytes(StandardCharsets.US_ASCII);
    byte[] ciphertext = KeyOperationsTest.encrypt(SoftHsm.k0PublicKey(), plaintext);
    int[] session = {0};
    Token token = new Token();
    final int keys = 2;

    List<Step> steps = List.of(
        new Step("initialize", () -> Token.initialize(), 0L,
            n -> calls("C_GetFunctionList", "C_Initialize", "C_GetInfo")),
        // The module's slot count, from the trace, sets how many slot records are read.
        new Step("getTokens", () -> Token.getTokens().length > 0, true, n -> {
          List<String> names = new ArrayList<>(calls("C_GetSlotList", "C_GetSlotList"));
          names.addAll(Collections.nCopies(n, "C_GetSlotInfo"));
          return names;
        }),
        new Step("isTokenPresent", () -> Token.isTokenPresent(0, slot), 0, n -> calls("C_GetSlotInfo")),
        new Step("getTokenInfo", () -> token.getTokenInfo(0, slot), 0L,
            n -> calls("C_GetSlotInfo", "C_GetTokenInfo")),
        new Step("login with a wrong PIN", () -> Token.login(0, slot, wrongPin), -1L,
            n -> calls("C_GetTokenInfo", "C_OpenSession", "C_Login 0xa0", "C_CloseSession")),
        new Step("login", () -> {
          long handle = Token.login(0, slot, pin);
          session[0] = (int) handle;
          return handle >= 0;
        }, true, n -> calls("C_GetTokenInfo", "C_OpenSession", "C_Login")),
        new Step("sign with key 0", () -> Token.sign(0, session[0], digestInfo, 0) != null, true,
            n -> join(search(keys), calls("C_SignInit", "C_Sign"))),
        new Step("decrypt with key 0", () -> bytes(Token.decrypt(0, session[0], ciphertext, 0)), bytes(plaintext),
            n -> join(search(keys), calls("C_DecryptInit", "C_Decrypt"))),
        new Step("sign with key 2, which is not there", () -> Token.sign(0, session[0], digestInfo, 2) == null, true,
            n -> search(keys)),
        new Step("getCert of key 0", () -> bytes(Token.getCert(0, slot, 0)), bytes(cert0),
            n -> join(calls("C_OpenSession"), search(keys), calls("C_GetAttributeValue", "C_GetAttributeValue"),
                search(1), calls("C_GetAttributeValue", "C_GetAttributeValue", "C_CloseSession"))),
        new Step("logout", () -> Token.logout(0, session[0]), 0, n -> calls("C_Logout", "C_CloseSession")));

    Trace trace = new Trace(file);
    List<String> wrong = new ArrayList<>();
    for (Step step : steps) {
      Object result = step.action.get();
      if (!step.expected.equals(result)) wrong.add(step.what + " returned " + result + ", expected " + step.expected);
      List<Call> logged = trace.since();
      int slots = 0;
      if (!logged.isEmpty() && logged.get(0).name.equals("C_GetSlotList")) {
        Matcher count = SLOT_COUNT.matcher(logged.get(0).text);
        assertTrue(count.find(), "the first C_GetSlotList reports no count: " + logged.get(0).text);
        slots = Integer.parseInt(count.group(1), 16);
      }
      List<String> shown = new ArrayList<>();
      for (Call call : logged) shown.add(call.shown());
      List<String> expected = step.moduleCalls.apply(slots);
      if (!shown.equals(expected)) wrong.add(step.what + " made " + shown + ", expected " + expected);
      if (step.what.equals("login")) {
        Call login = logged.stream().filter(c -> c.name.equals("C_Login")).findFirst().orElse(null);
        assertNotNull(login, "no C_Login in the trace of login");
        assertTrue(login.text.contains(hex(pin)), "the trace shows the PIN's bytes " + hex(pin) + ":\n" + login.text);
      }
    }
    assertEquals(List.of(), wrong);
  }

  /** Bytes as a value that compares by content; null stays null. */
  private static List<Byte> bytes(byte[] array) {
    if (array == null) return null;
    List<Byte> list = new ArrayList<>();
    for (byte b : array) list.add(b);
    return list;
  }

  /** Bytes as the spy's hex dumps show them: two upper-case digits each, blank between. */
  private static String hex(byte[] bytes) {
    StringBuilder text = new StringBuilder();
    for (byte b : bytes) {
      if (text.length() > 0) text.append(' ');
      text.append(String.format("%02X", b & 0xff));
    }
    return text.toString();
  }
}
