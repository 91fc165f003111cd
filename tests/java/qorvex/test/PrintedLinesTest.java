package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.PublicKey;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Function;
import javax.crypto.Cipher;
import org.junit.jupiter.api.Test;
import qorvex.Token;

/**
 * What the library prints, byte for byte, around calls that SoftHSM2 refuses or that find no key.
 * The lines go through C stdio to the process's standard output, so the calls run in a child JVM;
 * it marks each call on standard output, and the library flushes each line at once, so each
 * call's lines sit between its marks. SoftHSM2 answers a too-long input to sign, and a ciphertext
 * that does not decrypt to a PKCS #1 v1.5 block, with CKR_GENERAL_ERROR (0x5), which has no fixed
 * name.
 */
class PrintedLinesTest {
  private static final String SIGN_FAILED = "Sign failed Error code=5=5\n";
  private static final String DECRYPT_FAILED = "Decrypt failed Error code=5=5\n";
  private static final String MARK = "@@ ";

  /** What a case needs from the child: its sessions and its inputs. */
  static final class Context {
    int session;
    int notLoggedIn;
    PublicKey k0;
    byte[] plaintext = SoftHsm.counting(200);
  }

  private enum Phase {
    LOGGED_IN,
    LOGGED_OUT
  }

  private static final class Case {
    final Phase phase;
    final String name;
    final Function<Context, String> call;
    final String result;
    final String printed;

    Case(Phase phase, String name, Function<Context, String> call, String result, String printed) {
      this.phase = phase;
      this.name = name;
      this.call = call;
      this.result = result;
      this.printed = printed;
    }
  }

  private static String signed(Context c, byte[] signature) {
    if (signature == null) return "null";
    byte[] message = "signed".getBytes(StandardCharsets.UTF_8);
    return KeyOperationsTest.verifies("SHA256withRSA", c.k0, message, signature) ? "verified" : SoftHsm.describe(signature);
  }

  private static String same(byte[] expected, byte[] got) {
    return Arrays.equals(expected, got) ? "the expected bytes" : SoftHsm.describe(got);
  }

  /** Raw RSA with k0's public key: a ciphertext of exactly the block given. */
  private static byte[] rawEncrypt(PublicKey key, byte[] block) {
    try {
      Cipher cipher = Cipher.getInstance("RSA/ECB/NoPadding");
      cipher.init(Cipher.ENCRYPT_MODE, key);
      return cipher.doFinal(block);
    } catch (GeneralSecurityException e) {
      throw new AssertionError(e);
    }
  }

  /** A PKCS #1 v1.5 encryption block whose type byte is damaged: 00 03 instead of 00 02. */
  private static byte[] damagedBlock() {
    byte[] block = SoftHsm.counting(SoftHsm.MODULUS_BYTES);
    block[0] = 0;
    block[1] = 3;
    block[SoftHsm.MODULUS_BYTES - 17] = 0;
    return block;
  }

  private static List<Case> cases() {
    byte[] digestInfo = DigestInfos.sha256("signed".getBytes(StandardCharsets.UTF_8));
    Phase in = Phase.LOGGED_IN;
    Phase out = Phase.LOGGED_OUT;
    List<Case> cases = new ArrayList<>();
    cases.add(new Case(in, "sign, key 0", c -> signed(c, Token.sign(0, c.session, digestInfo, 0)), "verified", ""));
    cases.add(new Case(in, "sign, 246 bytes",
        c -> SoftHsm.describe(Token.sign(0, c.session, SoftHsm.counting(246), 0)), "null", SIGN_FAILED));
    cases.add(new Case(in, "sign, 256 bytes, key 1",
        c -> SoftHsm.describe(Token.sign(0, c.session, SoftHsm.counting(256), 1)), "null", SIGN_FAILED));
    cases.add(new Case(in, "sign after a refused sign", c -> signed(c, Token.sign(0, c.session, digestInfo, 0)),
        "verified", ""));
    cases.add(new Case(in, "sign, key 2", c -> SoftHsm.describe(Token.sign(0, c.session, digestInfo, 2)), "null", ""));
    cases.add(new Case(in, "sign, key -1", c -> SoftHsm.describe(Token.sign(0, c.session, digestInfo, -1)), "null", ""));
    cases.add(new Case(in, "sign, null data", c -> SoftHsm.describe(Token.sign(0, c.session, null, 0)), "null", ""));
    cases.add(new Case(in, "decrypt, 200 bytes",
        c -> same(c.plaintext, Token.decrypt(0, c.session, KeyOperationsTest.encrypt(c.k0, c.plaintext), 0)),
        "the expected bytes", ""));
    cases.add(new Case(in, "decrypt, damaged padding",
        c -> SoftHsm.describe(Token.decrypt(0, c.session, rawEncrypt(c.k0, damagedBlock()), 0)), "null",
        DECRYPT_FAILED));
    cases.add(new Case(in, "decrypt, ciphertext one byte short",
        c -> SoftHsm.describe(Token.decrypt(0, c.session,
            Arrays.copyOf(KeyOperationsTest.encrypt(c.k0, c.plaintext), SoftHsm.MODULUS_BYTES - 1), 0)),
        "null", DECRYPT_FAILED));
    cases.add(new Case(in, "decrypt after a refused decrypt",
        c -> same(c.plaintext, Token.decrypt(0, c.session, KeyOperationsTest.encrypt(c.k0, c.plaintext), 0)),
        "the expected bytes", ""));
    cases.add(new Case(in, "decrypt, key 2",
        c -> SoftHsm.describe(Token.decrypt(0, c.session, KeyOperationsTest.encrypt(c.k0, c.plaintext), 2)), "null", ""));
    cases.add(new Case(in, "decrypt, key -1",
        c -> SoftHsm.describe(Token.decrypt(0, c.session, KeyOperationsTest.encrypt(c.k0, c.plaintext), -1)), "null", ""));
    cases.add(new Case(in, "decrypt, null data", c -> SoftHsm.describe(Token.decrypt(0, c.session, null, 0)), "null", ""));
    cases.add(new Case(in, "getCert, key 0, logged in",
        c -> same(SoftHsm.CERT0, Token.getCert(0, SoftHsm.SLOT, 0)), "the expected bytes", ""));

    cases.add(new Case(out, "sign, the handle after logout",
        c -> SoftHsm.describe(Token.sign(0, c.session, digestInfo, 0)), "null", ""));
    cases.add(new Case(out, "decrypt, the handle after logout",
        c -> SoftHsm.describe(Token.decrypt(0, c.session, KeyOperationsTest.encrypt(c.k0, c.plaintext), 0)), "null", ""));
    cases.add(new Case(out, "sign, a session not logged in",
        c -> SoftHsm.describe(Token.sign(0, c.notLoggedIn, digestInfo, 0)), "null", ""));
    cases.add(new Case(out, "decrypt, a session not logged in",
        c -> SoftHsm.describe(Token.decrypt(0, c.notLoggedIn, KeyOperationsTest.encrypt(c.k0, c.plaintext), 0)),
        "null", ""));
    cases.add(new Case(out, "getCert, key 0", c -> same(SoftHsm.CERT0, Token.getCert(0, SoftHsm.SLOT, 0)),
        "the expected bytes", ""));
    for (int index : new int[] {1, 2, -1}) {
      cases.add(new Case(out, "getCert, key " + index,
          c -> SoftHsm.describe(Token.getCert(0, SoftHsm.SLOT, index)), "null", ""));
    }
    // Its recovery step starts the module again, which answers that it is started: no report.
    cases.add(new Case(out, "login, unknown slot",
        c -> String.valueOf(Token.login(0, SoftHsm.unknownSlot(), SoftHsm.PIN)), "-1", ""));
    return cases;
  }

  /** Child main: the cases in order, each between two marks on standard output. */
  public static final class Child {
    public static void main(String[] args) {
      if (Token.initialize() != 0) {
        System.err.println("initialize failed");
        System.exit(2);
      }
      Context context = new Context();
      context.k0 = SoftHsm.k0PublicKey();
      System.out.println(MARK + "started");
      context.session = SoftHsm.login();
      run(Phase.LOGGED_IN, context);
      System.out.println(MARK + "logout " + Token.logout(0, context.session));
      long probeSession = SoftHsmProbe.openSession(Integer.toUnsignedLong(SoftHsm.SLOT));
      System.out.println(MARK + "probe session state " + SoftHsmProbe.sessionState(probeSession));
      context.notLoggedIn = (int) probeSession;
      run(Phase.LOGGED_OUT, context);
      SoftHsmProbe.closeSession(probeSession);
      System.out.println(MARK + "end");
    }

    private static void run(Phase phase, Context context) {
      for (Case c : cases()) {
        if (c.phase != phase) continue;
        System.out.println(MARK + "case " + c.name);
        String result = c.call.apply(context);
        System.out.println(MARK + "result " + result);
      }
    }
  }

  /** The child's standard output after its start mark, cut into case name -> {result, lines}. */
  private static Map<String, String[]> parse(String stdout) {
    Map<String, String[]> seen = new LinkedHashMap<>();
    int start = stdout.indexOf(MARK + "started\n");
    if (start < 0) throw new AssertionError("no start mark in:\n" + stdout);
    String[] lines = stdout.substring(start).split("\n", -1);
    String name = null;
    StringBuilder printed = new StringBuilder();
    for (String line : lines) {
      if (line.startsWith(MARK + "case ")) {
        name = line.substring((MARK + "case ").length());
        printed.setLength(0);
      } else if (line.startsWith(MARK + "result ") && name != null) {
        seen.put(name, new String[] {line.substring((MARK + "result ").length()), printed.toString()});
        name = null;
      } else if (name != null) {
        printed.append(line).append('\n');
      }
    }
    return seen;
  }

  @Test
  void eachCallPrintsExactlyItsLineOrNothing() {
    ChildJvm.Result child = ChildJvm.run(Child.class);
    assertEquals(0, child.exitCode, child::toString);
    String stdout = child.stdout();
    String afterStart = stdout.substring(Math.max(0, stdout.indexOf(MARK + "started\n")));
    assertTrue(afterStart.contains(MARK + "logout 0\n" + MARK + "probe session state " + SoftHsmProbe.RO_PUBLIC_SESSION
        + "\n"), () -> "logout, then a session that is not logged in:\n" + child);
    assertTrue(afterStart.endsWith(MARK + "end\n"), () -> "nothing after the last case:\n" + child);

    Map<String, String[]> seen = parse(stdout);
    List<String> wrong = new ArrayList<>();
    for (Case c : cases()) {
      String[] got = seen.get(c.name);
      if (got == null) {
        wrong.add(c.name + ": did not run");
      } else if (!got[0].equals(c.result) || !got[1].equals(c.printed)) {
        wrong.add(c.name + ": " + got[0] + " printing '" + got[1] + "', expected " + c.result + " printing '"
            + c.printed + "'");
      }
    }
    assertEquals(List.of(), wrong, child::toString);
  }
}
