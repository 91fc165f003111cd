package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * What the tool says when a login fails, on the fake module that sets itself up from the
 * environment in each of the tool's JVMs: a wrong PIN, a locked one, the token's warnings that few
 * tries are left, and a token that goes during the login. The PIN is sent only once in each run.
 */
class ToolPinTest {
  private static final long CKR_PIN_INCORRECT = 0xA0;
  private static final long CKR_PIN_LOCKED = 0xA4;
  private static final long CKF_USER_PIN_COUNT_LOW = 0x10000;
  private static final long CKF_USER_PIN_FINAL_TRY = 0x20000;
  private static final long CKF_USER_PIN_LOCKED = 0x40000;

  @TempDir Path dir;

  private record Case(String name, Map<String, String> env, int exitStatus, String stderr) {}

  private static Map<String, String> answering(long loginAnswer, long tokenFlags) {
    return Map.of("KELVANE_FAKE_LOGIN_ANSWER", Long.toHexString(loginAnswer),
        "KELVANE_FAKE_TOKEN_FLAGS", Long.toHexString(tokenFlags));
  }

  @Test
  void aFailedLoginSaysWhatTheTokenAnswered() throws Exception {
    Path message = Files.write(dir.resolve("message"), new byte[] {'m'});
    String refused = "kelvane: the token in slot 1 refused the PIN";
    Path gone = dir.resolve("token-gone");
    List<Case> cases = List.of(
        new Case("wrong PIN", answering(CKR_PIN_INCORRECT, 0), 6, refused + "\n"),
        new Case("wrong PIN, few tries left", answering(CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW), 6,
            refused + "; the token reports that few tries are left before it locks the PIN\n"),
        new Case("wrong PIN, one try left", answering(CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY),
            6, refused + "; the token reports that the next wrong PIN locks it\n"),
        new Case("locked PIN", answering(CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED), 6,
            "kelvane: the token in slot 1 refused the login: its PIN is locked after too many wrong tries; it takes"
                + " the security officer's PIN (a card's PUK) to unblock it\n"),
        new Case("token taken out during the login", Map.of("KELVANE_FAKE_GONE_MARK", gone.toString()), 5,
            "kelvane: the token left slot 1 during the login: the module 'fake PKCS #11 module' answered"
                + " C_GetTokenInfo with CKR_TOKEN_NOT_PRESENT (0xe0); check that the slot holds a token of this"
                + " module and that the token is initialised\n"));
    List<String> wrong = new ArrayList<>();
    for (Case c : cases) {
      Map<String, String> env = new HashMap<>(c.env());
      env.put("FAKE_PIN", "1234");
      ChildJvm.Result run = ToolRun.tool(env, "sign", "--slot", "1", "--in", message.toString(), "--pin-env", "FAKE_PIN");
      if (run.exitCode != c.exitStatus() || !run.stdout().isEmpty() || !run.stderr.equals(c.stderr())) {
        wrong.add(c.name() + ": expected exit status " + c.exitStatus() + " and stderr " + c.stderr() + "got " + run);
      }
    }
    assertEquals(List.of(), wrong);
  }
}
