// The rendered pages: each file holds the very bytes the running site serves
// at its path, so a static server in front of the site answers the same.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/contract.h"
#include "site/content/routes.h"
#include "site_fixture.h"

namespace qyx::site {
namespace {

using namespace testing;

// Renders twice into the same folder, then asks a live site on the same data for each path. Each
// file must be byte-equal to the served body, and each status must match, including the 404 page.
TEST(SiteRender, EveryFileIsTheBodyTheSiteServesAtItsPath) {
    ScratchDir dir;
    const std::string data = dir.file("impressions.txt");
    write_file(data, "# ours\n好看\nsecond one\n");
    const std::string out = dir.file("www");
    // Twice: a second render replaces the files in place and leaves nothing beside them.
    for (int round = 0; round < 2; ++round) {
        auto r = run_site({"render", "--out", out, "--data", data});
        ASSERT_EQ(r.code, 0) << r.err;
    }

    SiteProcess site({"--listen", "127.0.0.1:0", "--db", dir.file("f.db"), "--data", data});
    const int port = site.wait_listening();
    ASSERT_GT(port, 0);
    HttpClient cli(port);
    const struct {
        std::string path;
        std::string file;
        int status;
    } cases[] = {
        {contract::kImpressionsPath, "list/xiaohua/1.html", 200},
        {contract::kVisitPath, "yinxiang.html", 200},
        {contract::kMoreSoftwarePath, "gengduo.html", 200},
        {"/", "index.html", 200},
        {"/no/such/page", "404.html", 404},
    };
    std::size_t files = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = cli.Get(c.path);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        ASSERT_TRUE(std::filesystem::exists(out + "/" + c.file));
        EXPECT_EQ(read_file(out + "/" + c.file), reply->body);
        ++files;
    }
    EXPECT_NE(read_file(out + "/list/xiaohua/1.html").find("\xBA\xC3\xBF\xB4"), std::string::npos);  // 好看 in GBK
    std::size_t found = 0;
    // The walk also descends into list/xiaohua, so nested files are counted too.
    for (const auto& e : std::filesystem::recursive_directory_iterator(out)) found += e.is_regular_file();
    // Five cases mean exactly five regular files. A leftover from the first round or a stray
    // temporary file would raise the count.
    EXPECT_EQ(found, files);
}

// Three failures are checked. Bad data exits 1 before the output folder exists, an output path
// that is an existing file exits 1, and a missing --out is a usage error that exits 2.
TEST(SiteRender, BadDataOrNoFolderWritesNothing) {
    ScratchDir dir;
    write_file(dir.file("bad.txt"), "\xBA\xC3\n");
    auto bad = run_site({"render", "--out", dir.file("www"), "--data", dir.file("bad.txt")});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find(dir.file("bad.txt") + ":1: not valid UTF-8"), std::string::npos) << bad.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("www")));

    write_file(dir.file("file"), "");
    auto blocked = run_site({"render", "--out", dir.file("file")});
    EXPECT_EQ(blocked.code, 1);
    EXPECT_NE(blocked.err.find("cannot"), std::string::npos) << blocked.err;

    auto no_out = run_site({"render"});
    EXPECT_EQ(no_out.code, 2);
    EXPECT_NE(no_out.err.find("render needs --out DIR"), std::string::npos) << no_out.err;
}

// The metainfo points software centres at this picture: served and rendered
// from screenshot.png beside the data file, and not found where there is none.
TEST(SiteRender, TheScreenshotBesideTheDataFileIsServedAndRendered) {
    // The picture is taken from beside the data file QYX_SITE_DATA_FILE names, so the test uses
    // the shipped bytes.
    const std::string shipped =
        (std::filesystem::path(QYX_SITE_DATA_FILE).parent_path() / "screenshot.png").string();
    const std::string png = read_file(shipped);
    // Bytes 1 to 3 of a PNG signature spell PNG, so this confirms the file is a real PNG before
    // any comparison.
    ASSERT_EQ(png.substr(1, 3), "PNG");
    // Each case gets its own scratch folder, so the picture copied for the true case cannot reach
    // the false one.
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present);
        ScratchDir dir;
        const std::string data = dir.file("impressions.txt");
        write_file(data, "one\n");
        if (present) write_file(dir.file("screenshot.png"), png);
        SiteProcess site({"--listen", "127.0.0.1:0", "--db", dir.file("f.db"), "--data", data});
        const int port = site.wait_listening();
        ASSERT_GT(port, 0);
        HttpClient cli(port);
        // The live site and the render below both read the same data file, so their results can be
        // compared.
        auto reply = cli.Get(kScreenshotPath);
        ASSERT_TRUE(reply);
        auto r = run_site({"render", "--out", dir.file("www"), "--data", data});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string rendered = dir.file("www") + kScreenshotPath;
        if (present) {
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->get_header_value("Content-Type"), "image/png");
            EXPECT_EQ(reply->body, png);
            EXPECT_EQ(read_file(rendered), png);
        } else {
            EXPECT_EQ(reply->status, 404);
            // Without the picture the site answers 404, and render writes no file in its place.
            EXPECT_FALSE(std::filesystem::exists(rendered));
        }
    }
}

}  // namespace
}  // namespace qyx::site
