package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.Provider;
import java.security.Security;
import java.security.cert.CertificateFactory;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLException;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManagerFactory;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * A JSSE client whose key manager is the token's key store, against openssl s_server on loopback
 * asking for a client certificate.
 */
class ProviderTlsTest {
  private static Provider provider;
  private static KeyManagerFactory keys;
  private static TrustManagerFactory trust;

  @TempDir Path work;

  @BeforeAll
  static void setUp() throws GeneralSecurityException, IOException {
    // What the README tells applications: TLS 1.2 for client authentication with a token key.
    System.setProperty("jdk.tls.client.protocols", "TLSv1.2");
    provider = ProviderToken.provider();
    Security.addProvider(provider);
    KeyStore store = ProviderToken.load(provider, ProviderToken.PIN);
    keys = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
    keys.init(store, ProviderToken.PIN.toCharArray());
    KeyStore trusted = KeyStore.getInstance("PKCS12");
    trusted.load(null, null);
    try (var in = Files.newInputStream(ProviderToken.SERVER.resolve("server.pem"))) {
      trusted.setCertificateEntry("server", CertificateFactory.getInstance("X.509").generateCertificate(in));
    }
    trust = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
    trust.init(trusted);
  }

  /** "TLS" follows jdk.tls.client.protocols; "TLSv1.3" enables TLS 1.3 whatever it says. */
  private static SSLContext context(String protocol) throws GeneralSecurityException {
    SSLContext context = SSLContext.getInstance(protocol);
    context.init(keys.getKeyManagers(), trust.getTrustManagers(), null);
    return context;
  }

  @AfterAll
  static void tearDown() {
    Security.removeProvider(provider.getName());
    System.clearProperty("jdk.tls.client.protocols");
  }

  /** openssl s_server for one connection, asking for a client certificate issued by the token's CA. */
  private static final class Server implements AutoCloseable {
    final Process process;
    final Path output;
    final int port;

    Server(Path work, String protocol) throws IOException, InterruptedException {
      String openssl = Tools.openssl();
      try (ServerSocket free = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
        port = free.getLocalPort();
      }
      output = work.resolve("s_server-" + (protocol == null ? "any" : protocol) + ".out");
      List<String> command = new ArrayList<>(List.of(openssl, "s_server", "-accept", "127.0.0.1:" + port, "-naccept", "1",
          "-cert", ProviderToken.SERVER.resolve("server.pem").toString(),
          "-key", ProviderToken.SERVER.resolve("server.key").toString(),
          "-Verify", "1", "-verify_return_error",
          "-CAfile", ProviderToken.CERTS.resolve("ca.pem").toString()));
      if (protocol != null) command.add(protocol);
      process = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(output.toFile()).start();
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
      while (!output().contains("ACCEPT")) {
        if (!process.isAlive() || System.nanoTime() > deadline) {
          process.destroyForcibly().waitFor();
          throw new AssertionError("s_server did not start:\n" + output());
        }
        Thread.sleep(20);
      }
    }

    String output() throws IOException {
      return Files.readString(output, StandardCharsets.ISO_8859_1);
    }

    /** The server's whole output once it has ended. */
    String finish() throws IOException, InterruptedException {
      if (!process.waitFor(20, TimeUnit.SECONDS)) process.destroyForcibly().waitFor();
      return output();
    }

    @Override
    public void close() {
      process.destroyForcibly();
    }
  }

  private static void talk(SSLContext context, int port) throws IOException {
    try (SSLSocket socket = (SSLSocket) context.getSocketFactory().createSocket("127.0.0.1", port)) {
      socket.setSoTimeout(20000);
      socket.startHandshake();
      OutputStream out = socket.getOutputStream();
      out.write(ProviderToken.utf8("hello from the token\n"));
      out.flush();
    }
  }

  @Test
  void tls12ClientAuthenticationSignsOnTheToken() throws Exception {
    try (Server server = new Server(work, "-tls1_2")) {
      talk(context("TLS"), server.port);
      String seen = server.finish();
      assertTrue(seen.contains("depth=0 CN = kelvane provider alice, O = kelvane tests") && seen.contains("verify return:1"), seen);
      assertTrue(seen.contains("hello from the token"), seen);
      assertEquals(false, seen.contains("verify error"), seen);
    }
  }

  /** A server that would take TLS 1.3 as well: the client's jdk.tls.client.protocols keeps it to TLS 1.2. */
  @Test
  void theTls12PropertyMakesClientAuthenticationWorkWithAServerOfferingTls13() throws Exception {
    try (Server server = new Server(work, null)) {
      talk(context("TLS"), server.port);
      String seen = server.finish();
      assertTrue(seen.contains("depth=0 CN = kelvane provider alice, O = kelvane tests") && seen.contains("hello from the token"), seen);
    }
  }

  /** TLS 1.3 wants RSASSA-PSS for the client's signature; the token makes PKCS #1 v1.5 only. */
  @Test
  void tls13ClientAuthenticationFailsClearly() throws Exception {
    try (Server server = new Server(work, "-tls1_3")) {
      SSLException failure = assertThrows(SSLException.class, () -> talk(context("TLSv1.3"), server.port));
      String seen = server.finish();
      assertTrue(failure.getMessage().contains("No supported CertificateVerify signature algorithm for RSA"), failure.getMessage());
      // The client sends its certificate, then cannot sign CertificateVerify and ends with an alert.
      assertTrue(seen.contains("alert internal error") && !seen.contains("hello from the token"), seen);
    }
  }
}
