package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.SecureRandom;
import java.security.Security;
import java.security.Signature;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.List;
import javax.crypto.Cipher;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * What a user runs against a smart card, on the virtual card with OpenSC behind the fixed name
 * (straight or through the p11-kit proxy): the tool's commands, keytool and jarsigner through the
 * provider, and the JDK's own SunPKCS11 on the same card. Each runs in processes of its own; this
 * JVM does not start the module itself except through SunPKCS11.
 */
class CardToolsTest {
  private static final String JAR = Fixture.setting("KELVANE_JAR");
  private static final String PROVIDER = "qorvex.provider.KelvaneProvider";
  private static final byte[] MESSAGE = "signed on the card\n".getBytes(StandardCharsets.UTF_8);

  private static String slot;

  @TempDir Path work;

  @BeforeAll
  static void findTheCard() {
    ChildJvm.Result list = VirtualCard.tool("list");
    assertEquals(0, list.exitCode, list::toString);
    slot = VirtualCard.slotFromList(list.stdout());
  }

  @Test
  void listAndInfoDescribeTheCardAndItsModule() {
    ChildJvm.Result list = VirtualCard.tool("list");
    String block = ToolRun.blockOf(list.stdout(), slot);
    assertNotNull(block, list::toString);
    assertTrue(block.contains("\n  manufacturer:  Common Access Card\n"), block);
    assertTrue(block.matches("(?s).*\n  reader:        kelvane virtual reader 00 00\n.*"), block);

    ChildJvm.Result info = VirtualCard.tool("info");
    assertEquals(0, info.exitCode, info::toString);
    assertTrue(info.stdout().matches("(?s)cryptokiVersion\nmajor:02 minor:..\s*\n.*libraryDescription:.*"),
        info::toString);
  }

  /** Each key's certificate by cert, a signature by sign, and decrypt of what Java encrypted for it. */
  @Test
  void certSignAndDecryptWorkWithEachOfTheCardsKeys() throws Exception {
    Path message = Files.write(work.resolve("message.txt"), MESSAGE);
    Path plaintext = Files.write(work.resolve("plain.bin"), random(64));
    List<X509Certificate> seen = new ArrayList<>();
    for (int key = 0; key < VirtualCard.CERTIFICATES.size(); key++) {
      String index = Integer.toString(key);
      Path der = work.resolve("cert" + key + ".der");
      ChildJvm.Result cert = VirtualCard.tool("cert", "--slot", slot, "--key", index, "--out", der.toString());
      assertEquals(0, cert.exitCode, cert::toString);
      X509Certificate certificate = Fixture.certificate(Files.readAllBytes(der), "cert --key " + key);
      VirtualCard.indexOf(certificate);
      seen.add(certificate);

      Path signature = work.resolve("sig" + key);
      ChildJvm.Result sign = VirtualCard.tool("sign", "--slot", slot, "--key", index, "--in", message.toString(),
          "--out", signature.toString(), "--pin-env", "KELVANE_TEST_PIN");
      assertEquals(0, sign.exitCode, sign::toString);
      assertEquals("signature verified with the token's certificate\n", VirtualCard.stderrOf(sign));
      X509Certificate signer = signerOf(Files.readAllBytes(signature));

      Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      cipher.init(Cipher.ENCRYPT_MODE, signer.getPublicKey());
      Path ciphertext = Files.write(work.resolve("cipher" + key), cipher.doFinal(Files.readAllBytes(plaintext)));
      Path recovered = work.resolve("recovered" + key);
      ChildJvm.Result decrypt = VirtualCard.tool("decrypt", "--slot", slot, "--key", index, "--in", ciphertext.toString(),
          "--out", recovered.toString(), "--pin-env", "KELVANE_TEST_PIN");
      assertEquals(0, decrypt.exitCode, decrypt::toString);
      assertArrayEquals(Files.readAllBytes(plaintext), Files.readAllBytes(recovered), "decrypt --key " + key);
    }
    assertEquals(VirtualCard.CERTIFICATES.size(), seen.stream().distinct().count(), "each key has its own certificate");
  }

  private List<String> keytool(String... more) {
    List<String> command = Tools.jdkToolCommand("keytool");
    command.addAll(List.of(more));
    command.addAll(List.of("-keystore", "NONE", "-storetype", "KELVANE", "-providerClass", PROVIDER,
        "-providerArg", "label=" + VirtualCard.LABEL, "-providerPath", JAR, "-storepass", VirtualCard.PIN));
    return command;
  }

  @Test
  void keytoolListsBothKeysAndJarsignerSignsAJarThatVerifies() throws Exception {
    Tools.Run list = Tools.run(work, keytool("-list"));
    assertEquals(0, list.exitCode, list.toString());
    for (X509Certificate certificate : VirtualCard.CERTIFICATES) {
      String alias = commonName(certificate);
      assertTrue(list.output.matches("(?s).*\\n" + alias + ", [^\\n]+?, PrivateKeyEntry, \\n.*"), list.output);
    }
    assertTrue(list.output.contains("Your keystore contains 2 entries"), list.output);

    Path jar = work.resolve("app.jar");
    Tools.Run make = Tools.run(work, Tools.jdkTool("jar"), "--create", "--file", jar.toString(),
        Files.write(work.resolve("hello.txt"), MESSAGE).getFileName().toString());
    assertEquals(0, make.exitCode, make.toString());
    Path signed = work.resolve("signed.jar");
    String alias = commonName(VirtualCard.CERTIFICATES.get(1));
    List<String> command = Tools.jdkToolCommand("jarsigner");
    command.addAll(List.of("-J-cp", "-J" + JAR, "-keystore", "NONE", "-storetype", "KELVANE", "-providerClass", PROVIDER,
        "-providerArg", "label=" + VirtualCard.LABEL, "-storepass", VirtualCard.PIN, "-signedjar", signed.toString(),
        jar.toString(), alias));
    Tools.Run sign = Tools.run(work, command);
    assertEquals(0, sign.exitCode, sign.toString());
    assertTrue(sign.output.contains("jar signed."), sign.output);
    Tools.Run verify = Tools.run(work, Tools.jdkTool("jarsigner"), "-verify", "-verbose", "-certs", signed.toString());
    assertEquals(0, verify.exitCode, verify.toString());
    assertTrue(verify.output.contains("jar verified."), verify.output);
    assertTrue(verify.output.contains("CN=" + alias), verify.output);
  }

  /** The JDK's provider on the same card, the peer of scripts/bench.sh card. */
  @Test
  void sunPkcs11SignsAndDecryptsOnTheSameCard() throws Exception {
    Path config = Files.writeString(work.resolve("sunpkcs11.cfg"),
        "name = KelvaneCard\n"
            + "library = " + Path.of(Fixture.setting("KELVANE_MODULE_DIR"), "OmbrelPKCS11.dll") + "\n"
            + "slot = " + slot + "\n"
            // OpenSC's RSA-PKCS mechanism has no encrypt flag; SunPKCS11 decrypts only with this.
            + "allowLegacy = true\n");
    Provider sun = Security.getProvider("SunPKCS11").configure(config.toString());
    KeyStore store = KeyStore.getInstance("PKCS11", sun);
    store.load(null, VirtualCard.PIN.toCharArray());
    List<String> aliases = java.util.Collections.list(store.aliases());
    assertEquals(2, aliases.size(), aliases::toString);
    for (String alias : aliases) {
      X509Certificate certificate = (X509Certificate) store.getCertificate(alias);
      VirtualCard.indexOf(certificate);
      PrivateKey key = (PrivateKey) store.getKey(alias, null);

      Signature signer = Signature.getInstance("SHA256withRSA", sun);
      signer.initSign(key);
      signer.update(MESSAGE);
      assertTrue(KeyOperationsTest.verifies("SHA256withRSA", certificate.getPublicKey(), MESSAGE, signer.sign()), alias);

      byte[] plaintext = random(32);
      Cipher encrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      encrypt.init(Cipher.ENCRYPT_MODE, certificate.getPublicKey());
      Cipher decrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding", sun);
      decrypt.init(Cipher.DECRYPT_MODE, key);
      assertArrayEquals(plaintext, decrypt.doFinal(encrypt.doFinal(plaintext)), alias);
    }
  }

  /** The card's certificate whose key made this SHA-256 signature of the message. */
  private static X509Certificate signerOf(byte[] signature) throws Exception {
    for (X509Certificate certificate : VirtualCard.CERTIFICATES) {
      if (KeyOperationsTest.verifies("SHA256withRSA", certificate.getPublicKey(), MESSAGE, signature)) return certificate;
    }
    throw new AssertionError("the signature verifies with none of the card's certificates");
  }

  static String commonName(X509Certificate certificate) {
    String subject = certificate.getSubjectX500Principal().getName();
    assertTrue(subject.startsWith("CN="), subject);
    return subject.substring(3);
  }

  private static byte[] random(int length) {
    byte[] bytes = new byte[length];
    new SecureRandom().nextBytes(bytes);
    return bytes;
  }
}
