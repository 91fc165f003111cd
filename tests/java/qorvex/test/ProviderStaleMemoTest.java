package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The pairing memo of a SoftHSM2 token that is personalised again under the same label (the
 * small provider token of its own, tests/fixture/repersonalise-provider-token.sh): each
 * signature is a fresh JVM's (MemoSigner), checked with the certificate file, never the token's.
 */
class ProviderStaleMemoTest {
  private static final String LABEL = Fixture.setting("KELVANE_TEST_LABEL");
  private static final String PIN = Fixture.setting("KELVANE_TEST_PIN");
  private static final Path DIR = Path.of(Fixture.setting("KELVANE_PROVIDER_SERVER"));
  private static final Path ALICE_CERT = Path.of(Fixture.setting("KELVANE_PROVIDER_CERTS"), "alice.der");
  private static final String ALICE = "kelvane provider alice";
  private static final Path MEMO = Path.of(Fixture.setting("XDG_CACHE_HOME"), "kelvane", "pairing-memo");

  @TempDir Path work;

  private static ChildJvm.Result signAsAlice() {
    return ChildJvm.run(MemoSigner.class, "label=" + LABEL, PIN, ALICE, ALICE_CERT.toString());
  }

  private void repersonalise(String... options) {
    List<String> command = new java.util.ArrayList<>(List.of(Fixture.setting("KELVANE_REPERSONALISE")));
    command.addAll(List.of(options));
    command.add(DIR.toString());
    Tools.Run run = Tools.run(work, command);
    assertEquals(0, run.exitCode, run.toString());
  }

  @Test
  void aTokenPersonalisedAgainEndsInTheNewKeysSignatureOrAClearRefusal() throws Exception {
    ChildJvm.Result first = signAsAlice();
    assertEquals(0, first.exitCode, "the first, cold, signature: " + first);
    assertTrue(Files.readString(MEMO).contains("kelvane pairing memo 1"), "the memo was written");
    ChildJvm.Result warm = signAsAlice();
    assertEquals(0, warm.exitCode, "warm: " + warm);

    // New private keys behind the old public keys and certificates: no key holds alice's
    // certificate any more, and nothing without the PIN shows it.
    repersonalise("--keep-public");
    ChildJvm.Result orphaned = signAsAlice();
    assertEquals(3, orphaned.exitCode, "a clear refusal, never a signature by another key: " + orphaned);
    assertTrue(orphaned.stderr.contains(ALICE), orphaned.stderr);

    // All new, certificates too: the new alice signs, twice (cold, then from the memo again).
    repersonalise();
    for (String run : List.of("after the new personalisation", "once more, from the memo")) {
      ChildJvm.Result again = signAsAlice();
      assertEquals(0, again.exitCode, run + ": " + again);
    }
  }
}
