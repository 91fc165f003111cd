package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.Provider;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import qorvex.provider.KelvaneProvider;

/**
 * PIN tries on the virtual card, counted by the card itself: each action that is given a wrong
 * PIN costs exactly one try, whoever takes it (the tool, a load of the provider's key store, a
 * reload, keytool). Each case starts with every try left: the PUK gives them back after it.
 */
class CardPinTriesTest {
  private static final String PROVIDER = "qorvex.provider.KelvaneProvider";

  private static String slot;
  private static Path message;

  @TempDir static Path work;

  @BeforeAll
  static void findTheCard() throws IOException {
    ChildJvm.Result list = VirtualCard.tool("list");
    assertEquals(0, list.exitCode, list::toString);
    slot = VirtualCard.slotFromList(list.stdout());
    message = Files.writeString(work.resolve("message.txt"), "PIN tries\n");
  }

  @AfterEach
  void allTriesBack() {
    VirtualCard.unblock();
  }

  private static ChildJvm.Result sign(String pin) {
    return VirtualCard.tool(Map.of("CARD_PIN", pin), "sign", "--slot", slot, "--in", message.toString(),
        "--out", work.resolve("message.sig").toString(), "--pin-env", "CARD_PIN");
  }

  private static Provider provider() {
    return new KelvaneProvider().configure("label=" + VirtualCard.LABEL);
  }

  private static KeyStore load(KeyStore store, String pin) throws Exception {
    store.load(null, pin.toCharArray());
    return store;
  }

  /** An action given the wrong PIN once; it must fail. */
  private interface WrongPinAction {
    void run() throws Exception;
  }

  @Test
  void eachActionWithAWrongPinCostsExactlyOneTry() throws Exception {
    Map<String, WrongPinAction> actions = new LinkedHashMap<>();
    actions.put("tool sign", () -> assertNotEquals(0, sign(VirtualCard.WRONG_PIN).exitCode));
    actions.put("tool decrypt", () -> {
      Path ciphertext = Files.write(work.resolve("cipher.bin"), new byte[256]);
      ChildJvm.Result run = VirtualCard.tool(Map.of("CARD_PIN", VirtualCard.WRONG_PIN), "decrypt", "--slot", slot,
          "--in", ciphertext.toString(), "--pin-env", "CARD_PIN");
      assertNotEquals(0, run.exitCode, run::toString);
    });
    actions.put("provider load", () -> assertThrows(IOException.class,
        () -> load(KeyStore.getInstance("KELVANE", provider()), VirtualCard.WRONG_PIN)));
    actions.put("provider reload after a good load", () -> {
      KeyStore store = load(KeyStore.getInstance("KELVANE", provider()), VirtualCard.PIN);
      assertEquals(VirtualCard.PIN_TRIES, VirtualCard.pinTriesLeft(), "the good load");
      assertThrows(IOException.class, () -> load(store, VirtualCard.WRONG_PIN));
    });
    actions.put("keytool -list", () -> {
      List<String> command = Tools.jdkToolCommand("keytool");
      command.addAll(List.of("-list", "-keystore", "NONE", "-storetype", "KELVANE", "-providerClass", PROVIDER,
          "-providerArg", "label=" + VirtualCard.LABEL, "-providerPath", Fixture.setting("KELVANE_JAR"),
          "-storepass", VirtualCard.WRONG_PIN));
      Tools.Run list = Tools.run(work, command);
      assertNotEquals(0, list.exitCode, list.toString());
    });
    for (Map.Entry<String, WrongPinAction> action : actions.entrySet()) {
      assertEquals(VirtualCard.PIN_TRIES, VirtualCard.pinTriesLeft(), "tries before " + action.getKey());
      action.getValue().run();
      assertEquals(VirtualCard.PIN_TRIES - 1, VirtualCard.pinTriesLeft(), "tries after " + action.getKey());
      VirtualCard.unblock();
    }
  }

  private record Step(String pin, int exitStatus, String stderr, int triesAfter) {}

  /**
   * The tool through a whole run of wrong PINs, as the card counts them: a right PIN gives the
   * tries back, the last try is announced, a locked PIN is told from a wrong one and costs nothing
   * more, and the PUK unblocks it.
   */
  @Test
  void theToolTellsAWrongPinTheFinalTryAndALockedPinApart() {
    String refused = "kelvane: the token in slot " + slot + " refused the PIN";
    String locked = "kelvane: the token in slot " + slot + " refused the login: its PIN is locked after too many"
        + " wrong tries; it takes the security officer's PIN (a card's PUK) to unblock it\n";
    String signed = "signature verified with the token's certificate\n";
    List<Step> steps = List.of(
        new Step(VirtualCard.WRONG_PIN, 6, refused + "\n", 2),
        new Step(VirtualCard.PIN, 0, signed, 3),
        new Step(VirtualCard.WRONG_PIN, 6, refused + "\n", 2),
        new Step(VirtualCard.WRONG_PIN, 6, refused + "; the token reports that the next wrong PIN locks it\n", 1),
        new Step(VirtualCard.WRONG_PIN, 6, locked, 0),
        new Step(VirtualCard.PIN, 6, locked, 0),
        new Step(VirtualCard.WRONG_PIN, 6, locked, 0));
    List<String> wrong = new java.util.ArrayList<>();
    for (int i = 0; i < steps.size(); i++) {
      Step step = steps.get(i);
      ChildJvm.Result run = sign(step.pin());
      int tries = VirtualCard.pinTriesLeft();
      String said = VirtualCard.stderrOf(run);
      if (run.exitCode != step.exitStatus() || !said.equals(step.stderr()) || tries != step.triesAfter()) {
        wrong.add("step " + i + (step.pin().equals(VirtualCard.PIN) ? " (right PIN)" : " (wrong PIN)") + ": expected "
            + step.exitStatus() + ", " + step.stderr() + "and " + step.triesAfter() + " tries; got " + tries
            + " tries and " + run);
      }
    }
    assertEquals(List.of(), wrong);

    VirtualCard.unblock();
    ChildJvm.Result unblocked = sign(VirtualCard.PIN);
    assertEquals(0, unblocked.exitCode, unblocked::toString);
    assertEquals(signed, VirtualCard.stderrOf(unblocked));
  }
}
