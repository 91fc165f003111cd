package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.cert.Certificate;
import java.security.cert.CertificateFactory;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.JarOutputStream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * keytool and jarsigner of the JDK against the token through the provider, with the command lines
 * of the README: the native library is found beside kelvane.jar, the module on LD_LIBRARY_PATH.
 */
class ProviderToolsTest {
  private static final String JAR = Fixture.setting("KELVANE_JAR");
  private static final String PROVIDER = "qorvex.provider.KelvaneProvider";

  @TempDir Path work;

  private static List<String> keytool(String storeType, String pin, String... more) {
    List<String> command = Tools.jdkToolCommand("keytool");
    command.addAll(List.of(more));
    command.addAll(List.of("-keystore", "NONE", "-storetype", storeType, "-providerClass", PROVIDER, "-providerPath", JAR,
        "-storepass", pin));
    return command;
  }

  @Test
  void keytoolListsTheProvenKeysAsPrivateKeyEntries() {
    for (String type : List.of("KELVANE", "PKCS11")) {
      Tools.Run list = Tools.run(work, keytool(type, ProviderToken.PIN, "-list"));
      assertEquals(0, list.exitCode, list.toString());
      // keytool shows no creation date for the PKCS11 type, as for a hardware token.
      String date = type.equals("PKCS11") ? "" : "[^\\n]+?, ";
      List<String> missing = new ArrayList<>();
      for (String alias : List.of(ProviderToken.ALICE, ProviderToken.BOB, ProviderToken.twinAlias("twin"))) {
        if (!list.output.matches("(?s).*\\n" + alias + ", " + date + "PrivateKeyEntry, \\n.*")) missing.add(alias);
      }
      for (String alias : List.of(ProviderToken.CA, ProviderToken.twinAlias("twin2"))) {
        if (!list.output.matches("(?s).*\\n" + alias + ", " + date + "trustedCertEntry, \\n.*")) missing.add(alias);
      }
      assertEquals(List.of(), missing, type + ":\n" + list.output);
      assertTrue(list.output.contains("Your keystore contains 5 entries"), list.output);
    }
  }

  @Test
  void keytoolExportsTheDerCertificateToAFile() throws IOException {
    Path out = work.resolve("alice.der");
    Tools.Run export = Tools.run(work, keytool("KELVANE", ProviderToken.PIN, "-exportcert", "-alias", ProviderToken.ALICE,
        "-file", out.toString()));
    assertEquals(0, export.exitCode, export.toString());
    assertArrayEquals(Files.readAllBytes(ProviderToken.CERTS.resolve("alice.der")), Files.readAllBytes(out));
    // Why -file: the library's initialize report lands on keytool's standard output.
    assertTrue(export.output.contains("cryptokiVersion"), export.output);
  }

  @Test
  void keytoolShowsTheProvidersMessageForAWrongPin() {
    Tools.Run list = Tools.run(work, keytool("KELVANE", "0000", "-list"));
    assertNotEquals(0, list.exitCode);
    assertTrue(list.output.contains("token '" + ProviderToken.LABEL + "' (slot " + Integer.toUnsignedString(ProviderToken.SLOT)
        + ") refused the login: the PIN is wrong"), list.output);
  }

  private Path smallJar() throws IOException {
    Path jar = work.resolve("app.jar");
    try (JarOutputStream out = new JarOutputStream(Files.newOutputStream(jar))) {
      out.putNextEntry(new JarEntry("hello.txt"));
      out.write(ProviderToken.utf8("signed on the token\n"));
      out.closeEntry();
    }
    return jar;
  }

  /** The certificates in the jar's signature block. */
  private static List<Certificate> signers(Path signed) throws IOException, GeneralSecurityException {
    try (JarFile jar = new JarFile(signed.toFile())) {
      Enumeration<JarEntry> entries = jar.entries();
      while (entries.hasMoreElements()) {
        JarEntry entry = entries.nextElement();
        if (entry.getName().startsWith("META-INF/") && entry.getName().endsWith(".RSA")) {
          try (InputStream block = jar.getInputStream(entry)) {
            return new ArrayList<>(CertificateFactory.getInstance("X.509").generateCertificates(block));
          }
        }
      }
    }
    throw new AssertionError("no .RSA signature block in " + signed);
  }

  @Test
  void jarsignerSignsWithATokenKeyAndTheJarVerifiesWithoutTheProvider() throws IOException, GeneralSecurityException {
    Path jar = smallJar();
    List<List<String>> ways = List.of(
        List.of("-storetype", "KELVANE", "-providerClass", PROVIDER),
        List.of("-storetype", "PKCS11", "-addprovider", "Kelvane", "-providerArg", "label=" + ProviderToken.LABEL));
    for (List<String> way : ways) {
      Path signed = work.resolve("signed-" + way.get(1) + ".jar");
      List<String> command = Tools.jdkToolCommand("jarsigner");
      command.addAll(List.of("-J-cp", "-J" + JAR, "-keystore", "NONE"));
      command.addAll(way);
      command.addAll(List.of("-storepass", ProviderToken.PIN, "-signedjar", signed.toString(), jar.toString(), ProviderToken.ALICE));
      Tools.Run sign = Tools.run(work, command);
      assertEquals(0, sign.exitCode, way + ": " + sign);
      assertTrue(sign.output.contains("jar signed."), sign.output);

      Tools.Run verify = Tools.run(work, Tools.jdkTool("jarsigner"), "-verify", signed.toString());
      assertEquals(0, verify.exitCode, verify.toString());
      assertTrue(verify.output.contains("jar verified."), verify.output);
      // A SET in DER: the order is the encoding's, not the chain's.
      assertEquals(Set.of(ProviderToken.certificate("alice"), ProviderToken.certificate("ca")), new HashSet<>(signers(signed)),
          way + ": the signature block carries alice's chain from the token");
    }
  }
}
