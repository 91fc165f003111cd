package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import qorvex.Token;

/**
 * getCert against SoftHSM2, without a login: k0 has the certificate cert0.der under its CKA_ID,
 * k1 has none. Every call opens and closes a session of its own; the probe lists the sessions
 * open in this process after each one. None of these calls may take the six-second retry.
 */
@ExtendWith(SoftHsm.Started.class)
class CertificateTest {
  private static final long RETRY_MILLIS = 6000;

  /** getCert's result, with what went wrong besides: a session left open or a retry's wait. */
  private static byte[] getCert(int firstArgument, int keyIndex, List<String> wrong, List<Long> expectedOpen) {
    long start = System.nanoTime();
    byte[] certificate = Token.getCert(firstArgument, SoftHsm.SLOT, keyIndex);
    long millis = (System.nanoTime() - start) / 1_000_000;
    String call = "getCert(" + firstArgument + ", slot, " + keyIndex + ")";
    if (millis >= RETRY_MILLIS) wrong.add(call + " took " + millis + " ms: its first open failed");
    List<Long> open = SoftHsm.openSessions();
    if (!open.equals(expectedOpen)) wrong.add(call + " left the sessions " + open + ", expected " + expectedOpen);
    return certificate;
  }

  @Test
  void keyZeroGivesTheImportedCertificateWhateverTheFirstArgument() {
    assertEquals(0x30, SoftHsm.CERT0[0] & 0xff, "cert0.der is a DER SEQUENCE");
    List<String> wrong = new ArrayList<>();
    for (int first : new int[] {0, 1, -1, Integer.MIN_VALUE}) {
      byte[] certificate = getCert(first, 0, wrong, List.of());
      assertNotNull(certificate, "getCert(" + first + ", slot, 0)");
      assertArrayEquals(SoftHsm.CERT0, certificate, "getCert(" + first + ", slot, 0)");
    }
    assertEquals(List.of(), wrong);
  }

  @Test
  void aKeyWithoutCertificateOrAnIndexPastTheLastPublicKeyGivesNull() {
    List<String> wrong = new ArrayList<>();
    for (int index : new int[] {1, 2, 3, -1, Integer.MIN_VALUE}) {
      byte[] certificate = getCert(0, index, wrong, List.of());
      if (certificate != null) wrong.add("key " + index + ": " + SoftHsm.describe(certificate));
    }
    assertEquals(List.of(), wrong);
  }

  /**
   * getCert's own session is a second one on the token, logged in with it; closing it leaves the
   * caller's session, and the login, alone. Also when the caller's handle is the first argument,
   * which getCert only overwrites.
   */
  @Test
  void aCallersLoginSessionOnTheSlotSurvivesGetCert() {
    int session = SoftHsm.login();
    long handle = Integer.toUnsignedLong(session);
    try {
      List<String> wrong = new ArrayList<>();
      for (int index : new int[] {0, 1, 2}) {
        getCert(session, index, wrong, List.of(handle));
        getCert(0, index, wrong, List.of(handle));
      }
      assertEquals(List.of(), wrong);
      assertEquals(SoftHsmProbe.RO_USER_FUNCTIONS, SoftHsmProbe.sessionState(handle), "still logged in");

      byte[] message = "after getCert".getBytes(StandardCharsets.UTF_8);
      byte[] signature = Token.sign(0, session, DigestInfos.sha256(message), 0);
      assertNotNull(signature, "sign in the caller's session");
      assertTrue(KeyOperationsTest.verifies("SHA256withRSA", SoftHsm.k0PublicKey(), message, signature));
    } finally {
      assertEquals(0, Token.logout(0, session));
    }
  }
}
