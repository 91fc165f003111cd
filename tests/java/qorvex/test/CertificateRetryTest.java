package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import qorvex.Token;

/**
 * The suite's one call of getCert that takes the retry: a slot ID that SoftHSM2 does not know
 * refuses both opens (CKR_SLOT_ID_INVALID), with the six-second wait between them. Closing every
 * session of that slot touches none on the token's slot.
 */
@ExtendWith(SoftHsm.Started.class)
class CertificateRetryTest {
  @Test
  void anUnknownSlotGivesNullAfterTheWaitAndLeavesOtherSlotsAlone() {
    int session = SoftHsm.login();
    try {
      long start = System.nanoTime();
      byte[] certificate = Token.getCert(0, SoftHsm.unknownSlot(), 0);
      long millis = (System.nanoTime() - start) / 1_000_000;

      assertNull(certificate);
      assertTrue(millis >= 6000, "returned after " + millis + " ms");
      assertEquals(List.of(Integer.toUnsignedLong(session)), SoftHsm.openSessions());
      byte[] message = "after the retry".getBytes(StandardCharsets.UTF_8);
      byte[] signature = Token.sign(0, session, DigestInfos.sha256(message), 0);
      assertNotNull(signature, "sign in the session on the token's slot");
      assertTrue(KeyOperationsTest.verifies("SHA256withRSA", SoftHsm.k0PublicKey(), message, signature));
    } finally {
      assertEquals(0, Token.logout(0, session));
    }
  }
}
