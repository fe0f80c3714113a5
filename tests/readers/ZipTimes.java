// A reader of our archives written against java.util.zip: prints each entry as that
// library reads it, its name, a tab and its modification time in whole seconds since
// 1970-01-01 UTC. With the path "-" it reads the archive as a stream from standard input
// (ZipInputStream, local headers only); otherwise from the file (ZipFile, the central
// directory). Run as `java ZipTimes.java ARCHIVE` (no compiling step).
import java.io.IOException;
import java.util.Enumeration;
import java.util.concurrent.TimeUnit;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipInputStream;

public class ZipTimes {
    static void print(ZipEntry e) {
        System.out.println(e.getName() + "\t" + e.getLastModifiedTime().to(TimeUnit.SECONDS));
    }

    public static void main(String[] args) throws IOException {
        if (args[0].equals("-")) {
            try (ZipInputStream in = new ZipInputStream(System.in)) {
                for (ZipEntry e; (e = in.getNextEntry()) != null; ) {
                    in.transferTo(java.io.OutputStream.nullOutputStream());
                    print(e);
                }
            }
            return;
        }
        try (ZipFile z = new ZipFile(args[0])) {
            for (Enumeration<? extends ZipEntry> it = z.entries(); it.hasMoreElements(); ) print(it.nextElement());
        }
    }
}
