package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Several client JVMs on one remote token (p11-kit server in front of the fixture's SoftHSM2
 * token), each with four threads signing through the provider and decrypting through Token
 * ({@link LoadClient}), every result checked there; then the server killed and started again
 * under them. The test makes no token call of its own.
 */
class RemoteLoadTest {
  /** Bounds of the steps: JVM starts, a load each in turn, and the server's restart fit well inside. */
  private static final long START_SECONDS = 90;
  private static final long STEP_SECONDS = 60;
  private static final long END_SECONDS = 30;
  /** Checked operations each client makes before the step goes on. */
  private static final long OPERATIONS = 20;

  /** Every final line: no wrong result, no failure that does not say what it is. */
  private static List<Map<String, Long>> checkedResults(LoadRun run) throws InterruptedException {
    List<Map<String, Long>> all = new ArrayList<>();
    List<String> results = run.awaitEnd(END_SECONDS);
    for (int i = 0; i < results.size(); i++) {
      LoadRun.Client client = run.clients().get(i);
      Map<String, Long> counts = LoadRun.counts(results.get(i));
      System.err.println("client " + i + ": " + results.get(i));
      assertEquals(0L, counts.get("wrong"), () -> "results that do not check out: " + client);
      assertEquals(0L, counts.get("unclear"), () -> "failures that do not say the token is unreachable: " + client);
      assertEquals(0, client.process.exitValue(), client::toString);
      assertTrue(counts.get("signed") > 0 && counts.get("decrypted") > 0, client::toString);
      all.add(counts);
    }
    return all;
  }

  @Test
  void twoProcessesOfFourThreadsGetOnlyCheckedResults(@TempDir Path directory) throws Exception {
    Fixture.settingOrSkip("KELVANE_REMOTE_DIR");
    try (LoadRun run = new LoadRun(directory, ChildJvm.standardOptions())) {
      run.start("--recover", "provider");
      run.start("--recover", "token");
      run.await("start", START_SECONDS, client -> client.status().startsWith("ready"));
      run.go();
      run.await("operations", STEP_SECONDS, client -> client.operations() >= OPERATIONS);
      run.stop();
      for (Map<String, Long> counts : checkedResults(run)) {
        assertEquals(0L, counts.get("clear"), "a failure with the server up: " + counts);
      }
    }
  }

  /**
   * Eight processes, half of which reconnect through an explicit Token.initialize and half
   * through the provider's next load, through a kill and a start of the server: every result
   * checked or a clear failure, every process on again without a restart of its own and ended
   * within the bound, and the token's objects as they were.
   */
  @Test
  void eightProcessesGoOnAfterTheServerIsKilledAndStartedAgain(@TempDir Path directory) throws Exception {
    Fixture.settingOrSkip("KELVANE_REMOTE_DIR");
    String before = tokenObjects();
    try (LoadRun run = new LoadRun(directory, ChildJvm.standardOptions())) {
      for (int p = 0; p < 8; p++) run.start("--recover", p % 2 == 0 ? "provider" : "token");
      run.await("start", START_SECONDS, client -> client.status().startsWith("ready"));
      run.go();
      run.await("operations before the kill", STEP_SECONDS, client -> client.operations() >= OPERATIONS);

      RemoteTokenTest.server("kill");
      run.await("failures seen", STEP_SECONDS, client -> client.count("clear") > 0);
      // Down for a while: the clients' first attempts to reconnect find no server.
      Thread.sleep(1000);
      RemoteTokenTest.server("start");
      long[] atRestart = new long[8];
      for (LoadRun.Client client : run.clients()) atRestart[client.number] = client.operations();
      run.await("operations after the restart", STEP_SECONDS,
          client -> client.operations() >= atRestart[client.number] + OPERATIONS);
      run.stop();
      for (Map<String, Long> counts : checkedResults(run)) {
        assertTrue(counts.get("recoveries") >= 1, "no recovery: " + counts);
      }
    }
    assertEquals(before, tokenObjects(), "the token's objects after the restart");
  }

  /** The token's objects as pkcs11-tool lists them on SoftHSM2 itself, past the server. */
  private static String tokenObjects() {
    Path tool = Fixture.onPath("pkcs11-tool");
    if (tool == null) Assumptions.abort("SKIPPED: pkcs11-tool is not installed (package opensc)");
    Path remote = Path.of(Fixture.setting("KELVANE_REMOTE_DIR"));
    String module;
    try {
      module = Files.readString(remote.resolve("provider")).strip();
    } catch (IOException e) {
      throw new AssertionError("the remote stack names no module it serves", e);
    }
    Tools.Run list = Tools.run(remote, tool.toString(), "--module", module, "--slot", Fixture.setting("KELVANE_TEST_SLOT"),
        "--login", "--pin", Fixture.setting("KELVANE_TEST_PIN"), "--list-objects");
    assertEquals(0, list.exitCode, list::toString);
    assertTrue(list.output.contains("Private Key Object") && list.output.contains("Certificate Object"), list::toString);
    return list.output;
  }
}
