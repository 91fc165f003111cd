package qorvex.provider;

import java.security.NoSuchAlgorithmException;
import java.security.Provider;
import java.util.List;
import java.util.Map;

/**
 * The JCA provider "Kelvane": the RSA keys of one PKCS #11 token, reached through {@link
 * qorvex.Token}. It offers the key store type {@code KELVANE} (also under the name {@code PKCS11}),
 * PKCS #1 v1.5 signatures with SHA-1 and the SHA-2 digests or a caller's DigestInfo
 * ({@code NONEwithRSA}), and {@code RSA/ECB/PKCS1Padding} decryption. Signatures and the cipher
 * take only this provider's keys; verifying and encrypting stay with the JDK's providers.
 *
 * <p>Without configuration the provider uses the first slot that holds a token; {@link
 * #configure(String)} selects one by {@code slot=<slot ID>} or {@code label=<token label>}. Key
 * stores remember which private key holds which certificate in a pairing memo of the user's
 * ({@code memo=off} in the argument, or {@code -Dkelvane.memo=off}, turns it off).
 */
public final class KelvaneProvider extends Provider {
  private static final long serialVersionUID = 1L;

  private static final String KEY_CLASS = "qorvex.provider.TokenPrivateKey";
  private static final String[] SIGNATURES = {
    "SHA1withRSA", "SHA224withRSA", "SHA256withRSA", "SHA384withRSA", "SHA512withRSA", "NONEwithRSA"
  };

  private final transient TokenSelection selection;

  /** A provider for the first slot that holds a token. */
  public KelvaneProvider() {
    this(TokenSelection.FIRST);
  }

  private KelvaneProvider(TokenSelection selection) {
    super("Kelvane", "1.0", "RSA keys of the PKCS #11 token in " + selection + ", through qorvex.Token");
    this.selection = selection;
    putService(new Engine(this, "KeyStore", "KELVANE", "qorvex.provider.TokenKeyStore", List.of("PKCS11"), null));
    for (String algorithm : SIGNATURES) {
      putService(new Engine(this, "Signature", algorithm, "qorvex.provider.TokenSignature", null,
          Map.of("SupportedKeyClasses", KEY_CLASS)));
    }
    putService(new Engine(this, "Cipher", "RSA/ECB/PKCS1Padding", "qorvex.provider.TokenCipher", List.of("RSA"),
        Map.of("SupportedKeyClasses", KEY_CLASS)));
  }

  /**
   * A provider for the token that {@code argument} selects: {@code slot=<slot ID>} (unsigned
   * decimal, as the token tool lists it) or {@code label=<token label>}, either followed by {@code
   * ,memo=off} to keep its key stores from the pairing memo; or {@code memo=off} alone, for the
   * first slot that holds a token.
   *
   * @throws java.security.InvalidParameterException naming what is wrong with the argument
   */
  @Override
  public Provider configure(String argument) {
    return new KelvaneProvider(TokenSelection.parse(argument));
  }

  @Override
  public boolean isConfigured() {
    return true;
  }

  /** A service made without reflection, which chooses only this provider's keys. */
  private static final class Engine extends Service {
    private final TokenSelection selection;

    Engine(KelvaneProvider provider, String type, String algorithm, String className, List<String> aliases,
        Map<String, String> attributes) {
      super(provider, type, algorithm, className, aliases, attributes);
      this.selection = provider.selection;
    }

    @Override
    public Object newInstance(Object constructorParameter) throws NoSuchAlgorithmException {
      switch (getType()) {
        case "KeyStore":
          return new TokenKeyStore(selection);
        case "Signature":
          return TokenSignature.forAlgorithm(getAlgorithm());
        default:
          return new TokenCipher();
      }
    }

    @Override
    public boolean supportsParameter(Object parameter) {
      if (getType().equals("KeyStore")) return super.supportsParameter(parameter);
      return parameter instanceof TokenPrivateKey;
    }
  }
}
