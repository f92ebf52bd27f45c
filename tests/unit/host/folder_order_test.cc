// The folders of host/ depend one way: each row names the folders whose
// headers a folder's sources may include (include/tarq is open to all). The
// test reads every source under host/ as it is, so a file or folder added
// later is checked too, and a failure names the file and line of the include.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

/* Folder -> the folders it may include, itself among them. "" is host/ itself (main.cc). */
using Order = std::map<std::string, std::set<std::string>>;

const Order &house_order()
{
	static const Order order = {
		{"core", {"core"}},
		{"grpc", {"grpc", "core"}},
		{"audit", {"audit", "core"}},
		{"devices", {"devices", "core"}},
		{"media", {"media", "core"}},
		{"camera", {"camera", "media", "devices", "audit", "core"}},
		{"console", {"console", "camera", "audit", "devices", "core"}},
		{"http", {"http", "camera", "audit", "devices", "media", "core"}},
		{"mqtt", {"mqtt", "camera", "audit", "devices", "media", "core"}},
		{"testing", {"testing", "grpc", "media", "audit", "core"}},
		{"", {"core", "grpc", "audit", "devices", "media", "camera", "console", "http", "mqtt"}},
	};
	return order;
}

/* An include that breaks the order for now ("host/a/x.cc", "host/b/y.h"): a debt being paid. */
using Debts = std::set<std::pair<std::string, std::string>>;

const Debts &house_debts()
{
	static const Debts debts = {};
	return debts;
}

/*
 * What breaks the order under root (a host/ tree), as "file:line: why", file
 * relative to root's parent; and each debt that is paid, so that its row goes.
 */
std::vector<std::string> violations(const fs::path &root, const Order &order, const Debts &debts = {})
{
	Debts unpaid;
	static const std::regex include(R"re(^\s*#\s*include\s*([<"])([^">]+)[">])re");
	std::vector<std::string> found;
	std::vector<fs::path> files;
	for (const auto &entry : fs::recursive_directory_iterator(root)) {
		const std::string ext = entry.path().extension().string();
		if (entry.is_regular_file() && (ext == ".cc" || ext == ".h")) {
			files.push_back(entry.path());
		}
	}
	std::sort(files.begin(), files.end());
	for (const fs::path &file : files) {
		const fs::path relative = fs::relative(file, root);
		const std::string folder =
			std::next(relative.begin()) == relative.end() ? "" : relative.begin()->string();
		const std::string name = (root.filename() / relative).string();
		const auto row = order.find(folder);
		if (row == order.end()) {
			found.push_back(name + ": host/" + folder + " has no row in the folder order");
			continue;
		}
		std::ifstream in(file);
		int line_no = 0;
		for (std::string line; std::getline(in, line);) {
			++line_no;
			std::smatch m;
			if (!std::regex_search(line, m, include)) {
				continue;
			}
			const std::string where = name + ":" + std::to_string(line_no) + ": ";
			const std::string path = m[2];
			if (path.rfind("host/", 0) != 0) {
				if (m[1] == "\"" && path.rfind("tarq/", 0) != 0) {
					found.push_back(where + "\"" + path +
						"\" is not written host/<folder>/<file>");
				}
				continue;
			}
			const fs::path target(path);
			auto part = std::next(target.begin());
			if (std::next(part) == target.end()) {
				found.push_back(where + "\"" + path + "\" names no folder");
				continue;
			}
			const std::string to = part->string();
			if (debts.count({name, path}) != 0) {
				unpaid.insert({name, path});
			} else if (row->second.count(to) == 0) {
				found.push_back(where + "host/" + (folder.empty() ? "" : folder + "/") +
					" may not include host/" + to + "/ (\"" + path + "\")");
			}
		}
	}
	for (const auto &[file, path] : debts) {
		if (unpaid.count({file, path}) == 0) {
			found.push_back(file + " no longer includes " + path + ": strike it from the debts");
		}
	}
	return found;
}

std::string joined(const std::vector<std::string> &lines)
{
	std::string text;
	for (const auto &line : lines) {
		text += "\n  " + line;
	}
	return text;
}

TEST(FolderOrder, EveryIncludeUnderHostFollowsTheOrder)
{
	const fs::path host = fs::path(TARQ_SOURCE_DIR) / "host";
	ASSERT_TRUE(fs::exists(host / "core" / "obj2.h")) << "the tree is at " << host;
	EXPECT_EQ(joined(violations(host, house_order(), house_debts())), "");
}

TEST(FolderOrder, ABackwardIncludeIsNamedByFileAndLineAndAPaidDebtToo)
{
	const fs::path root =
		fs::temp_directory_path() / ("folder_order_" + std::to_string(getpid())) / "host";
	fs::create_directories(root / "core");
	fs::create_directories(root / "camera");
	fs::create_directories(root / "extra");
	const auto write = [&](const fs::path &file, const std::string &text) {
		std::ofstream(root / file) << text;
	};
	write("core/a.cc",
		"#include \"host/core/a.h\"\n"
		"#include <vector>\n"
		"#include \"tarq/obj2.h\"\n"
		"  #  include \"host/camera/b.h\"\n");
	write("camera/b.h", "#include \"host/core/a.h\"\n#include \"b_helpers.h\"\n#include <host/top.h>\n");
	write("extra/c.cc", "#include \"host/core/a.h\"\n");
	write("main.cc", "#include \"host/camera/b.h\"\n#include \"host/testing/double.h\"\n");
	write("core/d.cc", "#include \"host/camera/b.h\"\n");
	const Order order = {{"core", {"core"}}, {"camera", {"camera", "core"}}, {"", {"core", "camera"}}};
	const Debts debts = {{"host/core/d.cc", "host/camera/b.h"}, {"host/core/a.cc", "host/camera/gone.h"}};

	EXPECT_EQ(violations(root, order, debts),
		(std::vector<std::string>{
			"host/camera/b.h:2: \"b_helpers.h\" is not written host/<folder>/<file>",
			"host/camera/b.h:3: \"host/top.h\" names no folder",
			"host/core/a.cc:4: host/core/ may not include host/camera/ (\"host/camera/b.h\")",
			"host/extra/c.cc: host/extra has no row in the folder order",
			"host/main.cc:2: host/ may not include host/testing/ (\"host/testing/double.h\")",
			"host/core/a.cc no longer includes host/camera/gone.h: strike it from the debts",
		}));
	fs::remove_all(root.parent_path());
}

} // namespace
