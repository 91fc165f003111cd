package qorvex.examples;

import java.io.ByteArrayOutputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.Security;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.UUID;
import javax.xml.XMLConstants;
import javax.xml.crypto.dsig.CanonicalizationMethod;
import javax.xml.crypto.dsig.DigestMethod;
import javax.xml.crypto.dsig.Reference;
import javax.xml.crypto.dsig.SignatureMethod;
import javax.xml.crypto.dsig.SignedInfo;
import javax.xml.crypto.dsig.Transform;
import javax.xml.crypto.dom.DOMStructure;
import javax.xml.crypto.dsig.XMLObject;
import javax.xml.crypto.dsig.XMLSignatureFactory;
import javax.xml.crypto.dsig.dom.DOMSignContext;
import javax.xml.crypto.dsig.keyinfo.KeyInfo;
import javax.xml.crypto.dsig.keyinfo.KeyInfoFactory;
import javax.xml.crypto.dsig.spec.C14NMethodParameterSpec;
import javax.xml.crypto.dsig.spec.TransformParameterSpec;
import javax.xml.parsers.DocumentBuilderFactory;
import javax.xml.transform.Transformer;
import javax.xml.transform.TransformerFactory;
import javax.xml.transform.dom.DOMSource;
import javax.xml.transform.stream.StreamResult;
import org.w3c.dom.Document;

/**
 * Signs an XML document with a key on the token: an enveloped XML signature (XMLDSig) as the last
 * child of the document element, RSA-SHA256 over the exclusive canonical form of the whole
 * document, with the signer's certificate in KeyInfo/X509Data. The JDK's javax.xml.crypto makes
 * it; nothing else is needed. Check it with {@code xmlsec1 --verify --trusted-pem CERT SIGNED.xml}.
 * With {@code --xades} the signature is XAdES-BES: it also signs its signing time and the SHA-256
 * of the signer's certificate ({@link XadesProperties}).
 *
 * <pre>java qorvex.examples.SignXml [--xades] TOKEN IN.xml SIGNED.xml [ALIAS]</pre>
 * TOKEN selects the token ("slot=ID" or "label=LABEL"); the PIN is read from TOKEN_PIN or the console.
 */
public final class SignXml {
  private SignXml() {
  }

  public static void main(String[] args) {
    boolean xades = args.length > 0 && args[0].equals("--xades");
    int first = xades ? 1 : 0;
    if (args.length - first < 3 || args.length - first > 4) {
      System.err.println("usage: SignXml [--xades] TOKEN IN.xml SIGNED.xml [ALIAS]   (TOKEN: slot=ID or label=LABEL)");
      System.exit(2);
    }
    try {
      sign(args[first], args[first + 1], args[first + 2], args.length - first == 4 ? args[first + 3] : null, xades);
    } catch (Exception e) {
      System.err.println("SignXml: " + TokenKey.describe(e));
      System.exit(1);
    }
  }

  static void sign(String tokenName, String in, String signed, String alias, boolean xades) throws Exception {
    Document document = parse(in);
    TokenKey token = TokenKey.open(tokenName, alias);
    // The XML API asks the installed providers for RSA-SHA256 with the key: without the token's
    // provider among them, none takes a token key ("No installed provider supports this key").
    Security.addProvider(token.provider);

    XMLSignatureFactory factory = XMLSignatureFactory.getInstance("DOM");
    DOMSignContext context = new DOMSignContext(token.key, document.getDocumentElement());
    context.setDefaultNamespacePrefix("ds");
    List<Reference> references = new ArrayList<>();
    references.add(factory.newReference("",
        factory.newDigestMethod(DigestMethod.SHA256, null),
        List.of(factory.newTransform(Transform.ENVELOPED, (TransformParameterSpec) null),
            factory.newTransform(CanonicalizationMethod.EXCLUSIVE, (TransformParameterSpec) null)),
        null, null));
    String signatureId = null;
    List<XMLObject> objects = List.of();
    if (xades) {
      signatureId = "signature-" + UUID.randomUUID();
      XadesProperties properties = XadesProperties.of(document, signatureId, token.certificate, Instant.now());
      context.setIdAttributeNS(properties.signed, null, "Id");
      references.add(factory.newReference("#" + properties.signed.getAttribute("Id"),
          factory.newDigestMethod(DigestMethod.SHA256, null),
          List.of(factory.newTransform(CanonicalizationMethod.EXCLUSIVE, (TransformParameterSpec) null)),
          XadesProperties.SIGNED_PROPERTIES_TYPE, null));
      objects = List.of(factory.newXMLObject(List.of(new DOMStructure(properties.qualifying)), null, null, null));
    }
    SignedInfo signedInfo = factory.newSignedInfo(
        factory.newCanonicalizationMethod(CanonicalizationMethod.EXCLUSIVE, (C14NMethodParameterSpec) null),
        factory.newSignatureMethod(SignatureMethod.RSA_SHA256, null),
        references);
    KeyInfoFactory keys = factory.getKeyInfoFactory();
    KeyInfo keyInfo = keys.newKeyInfo(List.of(keys.newX509Data(List.of(token.certificate))));
    factory.newXMLSignature(signedInfo, keyInfo, objects, signatureId, null).sign(context);

    // Kept in memory until signed, so that a refused signature leaves no half-written file.
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    document.setXmlStandalone(true);
    TransformerFactory transformers = TransformerFactory.newInstance();
    transformers.setFeature(XMLConstants.FEATURE_SECURE_PROCESSING, true);
    Transformer writer = transformers.newTransformer();
    writer.transform(new DOMSource(document), new StreamResult(out));
    Files.write(Paths.get(signed), out.toByteArray());
    // The library writes its module report on standard output: keep ours apart.
    System.err.println(signed + ": " + in + " signed as " + token.certificate.getSubjectX500Principal());
  }

  /** The document, namespace-aware; a DOCTYPE is refused, so that no entity adds to what is signed. */
  private static Document parse(String file) throws Exception {
    DocumentBuilderFactory builders = DocumentBuilderFactory.newInstance();
    builders.setNamespaceAware(true);
    builders.setFeature(XMLConstants.FEATURE_SECURE_PROCESSING, true);
    builders.setFeature("http://apache.org/xml/features/disallow-doctype-decl", true);
    return builders.newDocumentBuilder().parse(Paths.get(file).toFile());
  }
}
