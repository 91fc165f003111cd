package qorvex.examples;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Calendar;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.PDSignature;
import org.bouncycastle.asn1.x500.RDN;
import org.bouncycastle.asn1.x500.X500Name;
import org.bouncycastle.asn1.x500.style.BCStyle;
import org.bouncycastle.asn1.x500.style.IETFUtils;
import org.bouncycastle.cert.jcajce.JcaX509CertificateHolder;
import org.bouncycastle.cms.CMSProcessableByteArray;

/**
 * Signs a PDF with a key on the token: an incremental update that adds an
 * adbe.pkcs7.detached signature (a CMS signature, SHA-256 with RSA, over the signed byte ranges).
 * Check it with {@code pdfsig SIGNED.pdf}.
 *
 * <pre>java qorvex.examples.SignPdf TOKEN IN.pdf SIGNED.pdf [ALIAS]</pre>
 * TOKEN selects the token ("slot=ID" or "label=LABEL"); the PIN is read from TOKEN_PIN or the console.
 */
public final class SignPdf {
  private SignPdf() {
  }

  public static void main(String[] args) {
    if (args.length < 3 || args.length > 4) {
      System.err.println("usage: SignPdf TOKEN IN.pdf SIGNED.pdf [ALIAS]   (TOKEN: slot=ID or label=LABEL)");
      System.exit(2);
    }
    try {
      sign(args[0], args[1], args[2], args.length == 4 ? args[3] : null);
    } catch (Exception e) {
      System.err.println("SignPdf: " + TokenKey.describe(e));
      System.exit(1);
    }
  }

  static void sign(String tokenName, String in, String signed, String alias) throws Exception {
    TokenKey token = TokenKey.open(tokenName, alias);
    String signer = commonName(token);

    PDSignature signature = new PDSignature();
    signature.setFilter(PDSignature.FILTER_ADOBE_PPKLITE);
    signature.setSubFilter(PDSignature.SUBFILTER_ADBE_PKCS7_DETACHED);
    signature.setName(signer);
    signature.setSignDate(Calendar.getInstance());

    // Kept in memory until signed, so that a refused signature leaves no half-written file.
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    try (PDDocument document = PDDocument.load(new File(in))) {
      // PDFBox hands over the bytes to sign: the whole file but the space kept for the signature.
      document.addSignature(signature, content -> {
        try {
          return SignCms.detachedSignature(token, new CMSProcessableByteArray(content.readAllBytes()));
        } catch (IOException e) {
          throw e;
        } catch (Exception e) {
          throw new IOException("signing on the token failed: " + e.getMessage(), e);
        }
      });
      document.saveIncremental(out);
    }
    Files.write(Paths.get(signed), out.toByteArray());
    // The library writes its module report on standard output: keep ours apart.
    System.err.println(signed + ": " + in + " signed by " + signer);
  }

  private static String commonName(TokenKey token) throws Exception {
    X500Name subject = new JcaX509CertificateHolder(token.certificate).getSubject();
    RDN[] names = subject.getRDNs(BCStyle.CN);
    return names.length > 0 ? IETFUtils.valueToString(names[0].getFirst().getValue()) : subject.toString();
  }
}
