package qorvex.examples.test;

import java.io.File;
import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDPage;
import org.apache.pdfbox.pdmodel.PDPageContentStream;
import org.apache.pdfbox.pdmodel.font.PDType1Font;

/**
 * Writes a one-page PDF holding one line of text, its page content left uncompressed so that
 * a test can find the text's bytes in the file and change one.
 *
 * <pre>java qorvex.examples.test.MakePdf OUT.pdf TEXT</pre>
 */
public final class MakePdf {
    private MakePdf() {
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 2) {
            System.err.println("usage: MakePdf OUT.pdf TEXT");
            System.exit(2);
        }
        try (PDDocument document = new PDDocument()) {
            PDPage page = new PDPage();
            document.addPage(page);
            try (PDPageContentStream text = new PDPageContentStream(
                    document, page, PDPageContentStream.AppendMode.OVERWRITE, false)) {
                text.beginText();
                text.setFont(PDType1Font.HELVETICA, 14);
                text.newLineAtOffset(72, 720);
                text.showText(args[1]);
                text.endText();
            }
            document.save(new File(args[0]));
        }
    }
}
