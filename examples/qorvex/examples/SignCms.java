package qorvex.examples;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.cert.CertificateEncodingException;
import java.util.Arrays;
import org.bouncycastle.asn1.ASN1Encoding;
import org.bouncycastle.cert.jcajce.JcaCertStore;
import org.bouncycastle.cms.CMSException;
import org.bouncycastle.cms.CMSProcessableFile;
import org.bouncycastle.cms.CMSSignedDataGenerator;
import org.bouncycastle.cms.CMSTypedData;
import org.bouncycastle.cms.jcajce.JcaSignerInfoGeneratorBuilder;
import org.bouncycastle.operator.ContentSigner;
import org.bouncycastle.operator.OperatorCreationException;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;

/**
 * Signs a file with a key on the token: a detached CMS (PKCS #7) signature, SHA-256 with RSA,
 * written in DER with the signer's certificate chain inside. Check it with
 * {@code openssl cms -verify -binary -inform DER -in SIGNATURE -content FILE -CAfile CERT}.
 *
 * <pre>java qorvex.examples.SignCms TOKEN FILE SIGNATURE [ALIAS]</pre>
 * TOKEN selects the token ("slot=ID" or "label=LABEL"); the PIN is read from TOKEN_PIN or the console.
 */
public final class SignCms {
  private SignCms() {
  }

  public static void main(String[] args) {
    if (args.length < 3 || args.length > 4) {
      System.err.println("usage: SignCms TOKEN FILE SIGNATURE [ALIAS]   (TOKEN: slot=ID or label=LABEL)");
      System.exit(2);
    }
    try {
      TokenKey token = TokenKey.open(args[0], args.length == 4 ? args[3] : null);
      byte[] signature = detachedSignature(token, new CMSProcessableFile(new File(args[1])));
      Files.write(Paths.get(args[2]), signature);
      // The library writes its module report on standard output: keep ours apart.
      System.err.println(args[2] + ": signed " + args[1] + " as " + token.certificate.getSubjectX500Principal());
    } catch (Exception e) {
      System.err.println("SignCms: " + TokenKey.describe(e));
      System.exit(1);
    }
  }

  /** The DER of a CMS SignedData over {@code content}, which it does not hold itself. */
  static byte[] detachedSignature(TokenKey token, CMSTypedData content)
      throws IOException, CMSException, OperatorCreationException, CertificateEncodingException {
    ContentSigner signer = new JcaContentSignerBuilder("SHA256withRSA")
        .setProvider(token.provider)
        .build(token.key);
    CMSSignedDataGenerator generator = new CMSSignedDataGenerator();
    generator.addSignerInfoGenerator(
        new JcaSignerInfoGeneratorBuilder(new JcaDigestCalculatorProviderBuilder().build())
            .build(signer, token.certificate));
    generator.addCertificates(new JcaCertStore(Arrays.asList(token.chain)));
    return generator.generate(content, false).getEncoded(ASN1Encoding.DER);
  }
}
