/*
 * Checks how a plugin package is read from disk: a manifest.json and the JavaScript entry it
 * names, both inside a package folder that itself lies below a given root. Each case lays out real
 * files and links in a fresh temporary folder, calls PluginPackage::read and compares the outcome
 * with a success, a refusal with its exact sentence, a file error or a JSON error. Size limits,
 * path resolution, encoding and manifest decoding are covered this way. Further tests check the
 * digest over the stored bytes against an outside program and, where the build names it, the
 * command-line tool.
 */
#include "OrvikCore/Plugins/Package/PluginPackage.h"

#include "OrvikCore/Database/DatabaseError.h"
#include "OrvikCore/Foundation/FileSafety.h"
#include "OrvikCore/Foundation/Json.h"
#include "Support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <optional>
#include <variant>

#include <sys/stat.h>

using namespace orvik;
using test::expectThrow;

namespace {

// The exact bytes matter, not just the decoded manifest: they go into the digest, and the size
// test pads them to the limit.
const QByteArray manifestJson =
    R"({"id":"com.example.tools","name":"Tools","version":"1.0.0","apiVersion":1,"type":"tool","entry":"main.js","permissions":["database.read"]})";
// The two escaped bytes are the UTF-8 form of one accented letter, so a reader that decoded the
// source byte by byte would not match.
const QByteArray mainJs = "export function run() { return 'caf\xc3\xa9'; }\n";

// Creates missing parent folders and replaces an existing file. A failed ASSERT returns from this
// helper alone; the calling test carries on with the failure recorded.
void write(const QString& path, QByteArrayView bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes.data(), bytes.size()), bytes.size());
}

// The target is stored as given and need not exist, so dangling links and loops can be made. A
// relative target is resolved from the folder that holds the link, not from the working directory.
void link(const QString& target, const QString& at) {
    QDir().mkpath(QFileInfo(at).absolutePath());
    ASSERT_TRUE(QFile::link(target, at)) << at.toStdString();
}

// Puts any entry text into an otherwise valid manifest without permissions, including paths that
// reading must later refuse, such as "../main.js".
QByteArray manifestWithEntry(const QString& entry) {
    return PluginManifest{"com.example.tools", "Tools", "1.0.0", 1, "tool", entry, {}}.toJson();
}

// A folder of plugin roots: "root" holds the packages, "outside" lies beside it.
class Packages {
public:
    Packages() {
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(folder_.isValid());
        QDir().mkpath(root());
        QDir().mkpath(outside());
    }
    QString root() const { return folder_.filePath(QStringLiteral("root")); }
    QString outside() const { return folder_.filePath(QStringLiteral("outside")); }
    // Only builds the path. Nothing is created there, so a case can put a link or an incomplete
    // folder in its place.
    QString package(const char* name = "tools.orvik-plugin") const { return root() + u'/' + QString::fromUtf8(name); }

    // A package with the given files, relative to the package folder.
    QString make(QByteArrayView manifest = manifestJson, QByteArrayView entry = mainJs, const char* entryName = "main.js") const {
        // The package name is fixed, so a second call on the same object writes into the same
        // folder. The entry name decides where the file is stored, not what the manifest says,
        // which lets a case make the two disagree.
        const QString path = package();
        write(path + QStringLiteral("/manifest.json"), manifest);
        write(path + u'/' + QString::fromUtf8(entryName), entry);
        return path;
    }

private:
    // The temporary folder is deleted with this object, so paths handed out are valid only while
    // it lives.
    QTemporaryDir folder_;
};

// The four outcome types tell apart where reading stopped: not at all, at a rule of the package
// reader, at the file system or at JSON decoding. Only a refusal carries data, the full sentence
// it must give.
struct Passes {};
struct Refused {
    QString sentence;
};
struct FileFails {};
struct JsonFails {};
using Outcome = std::variant<Passes, Refused, FileFails, JsonFails>;

// Runs the read once and checks the kind of result. The label goes into a scoped trace, so a
// failure inside the shared code still names its row.
void expectOutcome(const std::function<PluginPackage()>& read, const Outcome& expected, const char* label) {
    SCOPED_TRACE(label);
    if (std::holds_alternative<Passes>(expected)) {
        try {
            read();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "refused: " << error.what();
        }
    } else if (const auto* refused = std::get_if<Refused>(&expected)) {
        // A refusal must be a DatabaseError with code 1 and exactly the expected sentence, so
        // being refused for another reason also fails.
        const DatabaseError error = expectThrow<DatabaseError>(read);
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.detail(), refused->sentence);
    } else if (std::holds_alternative<FileFails>(expected)) {
        expectThrow<FileError>(read);
    } else {
        expectThrow<JsonError>(read);
    }
}

// One sentence serves both a file that is too large and something that is not a regular file, such
// as a folder or a FIFO.
const QString irregular = QStringLiteral("Plugin file exceeds its size limit or is not a regular file.");
const QString escapesPackage = QStringLiteral("Plugin file escapes its package.");
const QString escapesRoot = QStringLiteral("Plugin package escapes its root.");

} // namespace

TEST(PluginPackageTest, ReadsAPackageWithItsSourceAndDigest) {
    const Packages packages;
    const PluginPackage package = PluginPackage::read(packages.make(), packages.root());
    EXPECT_EQ(package.manifest, PluginManifest::fromJson(manifestJson));
    EXPECT_EQ(package.source, QString::fromUtf8(mainJs));
    // The digest is taken over the same literal bytes that were written, without going through the
    // decoded manifest.
    EXPECT_EQ(package.digest, PluginPackage::digestOf(manifestJson, mainJs));
}

TEST(PluginPackageTest, FilesAreReadUpToTheirLimits) {
    // Trailing spaces are legal after a JSON value, so the padded manifest still decodes and only
    // its length of 16,384 bytes is tested.
    const QByteArray spaces16384 = manifestJson + QByteArray(16384 - manifestJson.size(), ' ');
    // The two slashes and 131,070 letters make exactly 131,072 bytes; one more letter must be
    // refused.
    const QByteArray entry131072 = QByteArray("//") + QByteArray(131070, 'x');
    const struct {
        const char* label;
        QByteArray manifest;
        QByteArray entry;
        Outcome expected;
    } cases[] = {
        {"manifest of 16,384 bytes", spaces16384, mainJs, Passes{}},
        {"manifest of 16,385 bytes", spaces16384 + ' ', mainJs, Refused{irregular}},
        {"entry of 131,072 bytes", manifestJson, entry131072, Passes{}},
        {"entry of 131,073 bytes", manifestJson, entry131072 + 'x', Refused{irregular}},
        {"empty entry", manifestJson, QByteArray(), Passes{}},
    };
    for (const auto& row : cases) {
        // A new folder for each row, since the package name is fixed and files of an earlier row
        // would otherwise remain.
        const Packages packages;
        const QString path = packages.make(row.manifest, row.entry);
        expectOutcome([&] { return PluginPackage::read(path, packages.root()); }, row.expected, row.label);
        if (std::holds_alternative<Passes>(row.expected)) {
            const PluginPackage package = PluginPackage::read(path, packages.root());
            // Encoding the source again must give the stored bytes, which shows that an entry at
            // its limit was not shortened and that an empty one is accepted as empty text.
            EXPECT_EQ(package.source.toUtf8(), row.entry) << row.label;
        }
    }
}

TEST(PluginPackageTest, PathsAreResolvedAndMustStayInside) {
    // Each row lays out files below a fresh root and returns the package path and the root to read with.
    using Layout = std::function<std::pair<QString, QString>(const Packages&)>;
    const struct {
        const char* label;
        Layout layout;
        Outcome expected;
    } cases[] = {
        {"nested package", [](const Packages& p) {
             const QString path = p.root() + QStringLiteral("/a/b/tools.orvik-plugin");
             write(path + QStringLiteral("/manifest.json"), manifestJson);
             write(path + QStringLiteral("/main.js"), mainJs);
             return std::pair{path, p.root()};
         }, Passes{}},
        {"manifest.json is a folder", [](const Packages& p) {
             QDir().mkpath(p.package() + QStringLiteral("/manifest.json"));
             return std::pair{p.package(), p.root()};
         }, Refused{irregular}},
        {"entry is a folder", [](const Packages& p) {
             // The manifest names lib.js, but a folder is created under that name, while the file
             // written by make goes to other.js.
             QDir().mkpath(p.make(manifestWithEntry("lib.js"), "", "other.js") + QStringLiteral("/lib.js"));
             return std::pair{p.package(), p.root()};
         }, Refused{irregular}},
        {"entry is a FIFO", [](const Packages& p) {
             const QString path = p.make(manifestWithEntry("pipe.js"), "", "other.js");
             // An ordinary blocking open of a FIFO without a writer would wait forever, so the
             // kind of file has to be found out without such an open, or this row would hang.
             EXPECT_EQ(::mkfifo(QFile::encodeName(path + QStringLiteral("/pipe.js")).constData(), 0600), 0);
             return std::pair{path, p.root()};
         }, Refused{irregular}},
        {"missing manifest", [](const Packages& p) {
             QDir().mkpath(p.package());
             return std::pair{p.package(), p.root()};
         }, FileFails{}},
        {"missing entry", [](const Packages& p) {
             // The manifest names main.js, while the only script is stored as other.js. A missing
             // file is reported as a file error, not as a refusal.
             return std::pair{p.make(manifestJson, "", "other.js"), p.root()};
         }, FileFails{}},
        {"entry links inside the package", [](const Packages& p) {
             const QString path = p.make(manifestWithEntry("main.js"), mainJs, "lib/real.js");
             link(QStringLiteral("lib/real.js"), path + QStringLiteral("/main.js"));
             return std::pair{path, p.root()};
         }, Passes{}},
        {"entry through a linked folder inside", [](const Packages& p) {
             const QString path = p.make(manifestWithEntry("src/main.js"), mainJs, "lib/main.js");
             // Here the link is a folder in the middle of the path and has an absolute target. The
             // entry src/main.js resolves to lib/main.js, still inside the package.
             link(path + QStringLiteral("/lib"), path + QStringLiteral("/src"));
             return std::pair{path, p.root()};
         }, Passes{}},
        {"manifest links inside the package", [](const Packages& p) {
             write(p.package() + QStringLiteral("/data/m.json"), manifestJson);
             write(p.package() + QStringLiteral("/main.js"), mainJs);
             link(QStringLiteral("data/m.json"), p.package() + QStringLiteral("/manifest.json"));
             return std::pair{p.package(), p.root()};
         }, Passes{}},
        {"entry links to a sibling package", [](const Packages& p) {
             // The target lies below the root but in another package, so the boundary for an entry
             // is its own package folder and not the root.
             write(p.root() + QStringLiteral("/other.orvik-plugin/main.js"), mainJs);
             const QString path = p.make(manifestWithEntry("main.js"), "", "unused.js");
             QFile::remove(path + QStringLiteral("/main.js"));
             link(QStringLiteral("../other.orvik-plugin/main.js"), path + QStringLiteral("/main.js"));
             return std::pair{path, p.root()};
         }, Refused{escapesPackage}},
        {"manifest links out of the root", [](const Packages& p) {
             write(p.outside() + QStringLiteral("/manifest.json"), manifestJson);
             write(p.package() + QStringLiteral("/main.js"), mainJs);
             link(p.outside() + QStringLiteral("/manifest.json"), p.package() + QStringLiteral("/manifest.json"));
             return std::pair{p.package(), p.root()};
         }, Refused{escapesPackage}},
        {"entry is a dangling link out of the package", [](const Packages& p) {
             const QString path = p.make(manifestWithEntry("main.js"), "", "unused.js");
             // The target does not exist, yet the expected result is the escape refusal and not a
             // file error. Where the link points is therefore judged before whether anything is
             // there.
             link(QStringLiteral("/nonexistent-orvik-folder/main.js"), path + QStringLiteral("/main.js"));
             return std::pair{path, p.root()};
         }, Refused{escapesPackage}},
        {"entry links to the package folder", [](const Packages& p) {
             const QString path = p.make(manifestWithEntry("self.js"), "", "unused.js");
             // The link resolves to the package folder itself. A file must lie below that folder,
             // so being equal to it counts as outside.
             link(QStringLiteral("."), path + QStringLiteral("/self.js"));
             return std::pair{path, p.root()};
         }, Refused{escapesPackage}},
        {"links in a loop", [](const Packages& p) {
             const QString path = p.make(manifestWithEntry("a.js"), "", "unused.js");
             // The two links point at each other, so no final path exists to compare with the
             // package, and the failure comes from the file system.
             link(QStringLiteral("b.js"), path + QStringLiteral("/a.js"));
             link(QStringLiteral("a.js"), path + QStringLiteral("/b.js"));
             return std::pair{path, p.root()};
         }, FileFails{}},
        {"package is a link into the root", [](const Packages& p) {
             const QString real = p.root() + QStringLiteral("/store/real.orvik-plugin");
             write(real + QStringLiteral("/manifest.json"), manifestJson);
             write(real + QStringLiteral("/main.js"), mainJs);
             // The package may be a link as long as the resolved folder lies below the root, here
             // in store.
             link(real, p.package());
             return std::pair{p.package(), p.root()};
         }, Passes{}},
        {"package is a link out of the root", [](const Packages& p) {
             const QString real = p.outside() + QStringLiteral("/real.orvik-plugin");
             write(real + QStringLiteral("/manifest.json"), manifestJson);
             write(real + QStringLiteral("/main.js"), mainJs);
             link(real, p.package());
             return std::pair{p.package(), p.root()};
         }, Refused{escapesRoot}},
        {"package named through ..", [](const Packages& p) {
             p.make();
             // The path leaves the root and comes back. It is accepted because the decision falls
             // on the resolved path, not on the presence of "..".
             return std::pair{p.root() + QStringLiteral("/../root/tools.orvik-plugin"), p.root()};
         }, Passes{}},
        {"package climbs out with ..", [](const Packages& p) {
             write(p.outside() + QStringLiteral("/x.orvik-plugin/manifest.json"), manifestJson);
             write(p.outside() + QStringLiteral("/x.orvik-plugin/main.js"), mainJs);
             return std::pair{p.root() + QStringLiteral("/../outside/x.orvik-plugin"), p.root()};
         }, Refused{escapesRoot}},
        {"root itself", [](const Packages& p) {
             write(p.root() + QStringLiteral("/manifest.json"), manifestJson);
             write(p.root() + QStringLiteral("/main.js"), mainJs);
             // With the trailing slash the text is longer than the root's, but it still names the
             // root itself, and a package must lie below it.
             return std::pair{p.root() + u'/', p.root()};
         }, Refused{escapesRoot}},
        {"root's name as a prefix", [](const Packages& p) {
             // The folder becomes root-other, a sibling whose path begins with the same letters as
             // the root. A bare prefix comparison would accept it, so the check must respect the
             // folder boundary.
             write(p.root() + QStringLiteral("-other/x.orvik-plugin/manifest.json"), manifestJson);
             write(p.root() + QStringLiteral("-other/x.orvik-plugin/main.js"), mainJs);
             return std::pair{p.root() + QStringLiteral("-other/x.orvik-plugin"), p.root()};
         }, Refused{escapesRoot}},
        {"root given through a link", [](const Packages& p) {
             // The root is given through a link while the package path is the real one. They match
             // only when both are resolved before they are compared.
             link(p.root(), p.outside() + QStringLiteral("/root-link"));
             return std::pair{p.make(), p.outside() + QStringLiteral("/root-link")};
         }, Passes{}},
        {"entry in a single-byte encoding", [](const Packages& p) {
             // The byte E9 opens a three-byte UTF-8 sequence, but a line feed follows it, so
             // decoding must fail instead of putting in a replacement character.
             return std::pair{p.make(manifestJson, "// caf\xe9\n"), p.root()};
         }, Refused{QStringLiteral("Plugin JavaScript must be UTF-8.")}},
        {"entry with a cut sequence", [](const Packages& p) {
             // The file ends after the first byte of a two-byte sequence, so the decoder must also
             // notice an unfinished character at the end of the input.
             return std::pair{p.make(manifestJson, "x\xc3"), p.root()};
         }, Refused{QStringLiteral("Plugin JavaScript must be UTF-8.")}},
        {"manifest that fails validation", [](const Packages& p) {
             // This manifest is well-formed JSON, so the failure is a refusal with a sentence,
             // unlike the two rows below that fail while decoding.
             return std::pair{p.make(manifestWithEntry("../main.js")), p.root()};
         }, Refused{QStringLiteral("Plugin entry must be a contained relative JavaScript path.")}},
        {"manifest that is not JSON", [](const Packages& p) {
             return std::pair{p.make("{\"id\":"), p.root()};
         }, JsonFails{}},
        {"manifest with a real apiVersion", [](const Packages& p) {
             // Changes a copy, so the shared manifest stays as it is for later rows. The value 1.0
             // equals 1 as a number but is not accepted for an integer member.
             QByteArray json = manifestJson;
             json.replace("\"apiVersion\":1", "\"apiVersion\":1.0");
             return std::pair{p.make(json), p.root()};
         }, JsonFails{}},
    };
    for (const auto& row : cases) {
        const Packages packages;
        const std::pair<QString, QString> paths = row.layout(packages);
        expectOutcome([&] { return PluginPackage::read(paths.first, paths.second); }, row.expected, row.label);
    }
}

TEST(PluginPackageTest, AFileLongerThanItsStatusSaidIsRefused) {
    // The kernel reports a size of 0 for its status files but hands out their whole text, like a
    // file that grew between the size check and the read.
    const QString status = QStringLiteral("/proc/self/status");
    struct stat info {};
    // These two checks secure the precondition: if the status file were missing or reported a
    // size, the test would no longer exercise the second limit.
    ASSERT_EQ(::stat("/proc/self/status", &info), 0);
    ASSERT_EQ(info.st_size, 0);
    // A size of 0 passes the first check against 100, so the limit must be applied again to the
    // bytes actually read. The sentence is the shorter one, which tells this check from the one
    // made before reading.
    const DatabaseError error = expectThrow<DatabaseError>([&] { PluginPackage::readRegularFile(status, 100); });
    EXPECT_EQ(error.detail(), QStringLiteral("Plugin file exceeds its size limit."));
    EXPECT_EQ(error.code(), 1);
    // With room to spare the same file is read to its end, so the reported size of 0 must not be
    // used as the amount to read.
    EXPECT_GT(PluginPackage::readRegularFile(status, 16384).size(), 100);
}

TEST(PluginPackageTest, DigestCoversTheStoredBytesOfBothFiles) {
    const Packages packages;
    const QString path = packages.make();
    QProcess shell;
    shell.setWorkingDirectory(path);
    // An independent calculation of the digest: the manifest comes first and the entry follows
    // directly, with no separator between them.
    shell.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cat manifest.json main.js | sha256sum")});
    ASSERT_TRUE(shell.waitForFinished(60000));
    // sha256sum prints 64 hexadecimal digits and then a file name, so only the digits are kept.
    // The size check below stops the test if the shell or the program gave no digest.
    const QString expected = QString::fromLatin1(shell.readAllStandardOutput().left(64));
    ASSERT_EQ(expected.size(), 64);

    const PluginPackage package = PluginPackage::read(path, packages.root());
    EXPECT_EQ(package.digest, expected);
    EXPECT_EQ(package.digest,
              QString::fromLatin1(QCryptographicHash::hash(manifestJson + mainJs, QCryptographicHash::Sha256).toHex()));

    // One added space decodes to the same manifest but is another package.
    QByteArray spaced = manifestJson;
    // Position 1 is just behind the opening brace, where JSON ignores white space.
    spaced.insert(1, ' ');
    write(path + QStringLiteral("/manifest.json"), spaced);
    const PluginPackage changed = PluginPackage::read(path, packages.root());
    EXPECT_EQ(changed.manifest, package.manifest);
    EXPECT_NE(changed.digest, package.digest);
    EXPECT_EQ(changed.digest, PluginPackage::digestOf(spaced, mainJs));

    // The form an installer writes reads back as the same manifest, digested as written.
    const QByteArray rewritten = package.manifest.toJson();
    // The expected digest is again that of the bytes now on disk. It follows whatever form toJson
    // writes, while the manifest compares equal to the first one read.
    write(path + QStringLiteral("/manifest.json"), rewritten);
    const PluginPackage installed = PluginPackage::read(path, packages.root());
    EXPECT_EQ(installed.manifest, package.manifest);
    EXPECT_EQ(installed.digest, PluginPackage::digestOf(rewritten, mainJs));
}

#ifdef ORVIK_PLUGIN_TOOL_COMMAND
// Built only when the build defines the command. The tool runs as a separate process, so its exit
// code and both output streams are part of what is checked.
TEST(PluginPackageTest, ToolInspectsAPackageOrPrintsTheRefusal) {
    const Packages packages;
    const QString path = packages.make();
    QProcess tool;
    tool.start(QStringLiteral(ORVIK_PLUGIN_TOOL_COMMAND), {QStringLiteral("inspect"), path});
    ASSERT_TRUE(tool.waitForFinished(60000));
    EXPECT_EQ(tool.exitCode(), 0);
    const QString digest = PluginPackage::digestOf(manifestJson, mainJs);
    // The output is compared as a whole, including the order of the lines and the final line feed.
    EXPECT_EQ(QString::fromUtf8(tool.readAllStandardOutput()),
              QStringLiteral("id: com.example.tools\nname: Tools\nversion: 1.0.0\npermissions: database.read\ndigest: ") +
                  digest + u'\n');

    // The byte FF never occurs in UTF-8, so this replaces the entry with one that cannot be
    // decoded.
    write(path + QStringLiteral("/main.js"), "\xff");
    tool.start(QStringLiteral(ORVIK_PLUGIN_TOOL_COMMAND), {QStringLiteral("inspect"), path});
    ASSERT_TRUE(tool.waitForFinished(60000));
    EXPECT_EQ(tool.exitCode(), 1);
    // A refusal prints nothing to standard output. The sentence goes to standard error with exit
    // code 1, so a script reading the output never sees a partial result.
    EXPECT_EQ(tool.readAllStandardOutput(), QByteArray());
    EXPECT_EQ(tool.readAllStandardError(), "Plugin JavaScript must be UTF-8.\n");
}
#endif
