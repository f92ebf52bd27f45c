/*
 * JSON values: types, lent getters that take NULL and the wrong type, parse
 * errors with their position, files, and reference counts.
 */
#include "host/core/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// Parses small JSON texts and checks the values, failures and lifetimes that come back. A load
// hands the caller one reference to the root, which tarq_json_unref gives up, while the getters
// lend pointers that live as long as their root unless tarq_json_ref takes a reference of its own.
// A getter given NULL or a value of another type answers NULL, zero or false, so lookups can be
// chained without a check at each step.
TEST(Json, EachKindOfValueHasItsType)
{
	static const struct {
		const char *text;
		tarq_json_type type;
	} cases[] = {
		{"{\"a\": 1}", TARQ_JSON_OBJECT},
		{"[1, 2]", TARQ_JSON_ARRAY},
		{"\"s\"", TARQ_JSON_STRING},
		{"-12", TARQ_JSON_INTEGER},
		{"1.5", TARQ_JSON_REAL},
		{"true", TARQ_JSON_TRUE},
		{"false", TARQ_JSON_FALSE},
		{"null", TARQ_JSON_NULL},
	};
	for (const auto &c : cases) {
		tarq_json *value = tarq_json_load_string(c.text, nullptr);
		ASSERT_NE(value, nullptr) << c.text;
		EXPECT_EQ(tarq_json_typeof(value), c.type) << c.text;
		tarq_json_unref(value);
	}
	// NULL counts as a JSON null here, so the type alone cannot tell a missing value from a null
	// one.
	EXPECT_EQ(tarq_json_typeof(nullptr), TARQ_JSON_NULL);
}

TEST(Json, GettersLendAndTakeNullOrTheWrongType)
{
	tarq_json *root = tarq_json_load_string(
		R"({"certificate": "-----BEGIN\nX", "port": 8181, "ratio": 0.25, "on": true,
		    "list": ["camera-1", "camera-2"], "big": 9007199254740993})",
		nullptr);
	ASSERT_NE(root, nullptr);
	EXPECT_STREQ(tarq_json_string_get(tarq_json_object_get(root, "certificate")), "-----BEGIN\nX");
	EXPECT_EQ(tarq_json_integer_get(tarq_json_object_get(root, "port")), 8181);
	// This number is 2^53 + 1, which a double cannot hold; reading it back exactly shows that
	// integers are not passed through floating point.
	EXPECT_EQ(tarq_json_integer_get(tarq_json_object_get(root, "big")), 9007199254740993);
	EXPECT_DOUBLE_EQ(tarq_json_real_get(tarq_json_object_get(root, "ratio")), 0.25);
	EXPECT_TRUE(tarq_json_is_true(tarq_json_object_get(root, "on")));
	tarq_json *list = tarq_json_object_get(root, "list");
	ASSERT_EQ(tarq_json_array_size(list), 2u);
	EXPECT_STREQ(tarq_json_string_get(tarq_json_array_get(list, 1)), "camera-2");
	// The list has two elements, so index 2 is the first one past the end.
	EXPECT_EQ(tarq_json_array_get(list, 2), nullptr);

	/* Wrong types give the empty answer. */
	tarq_json *port = tarq_json_object_get(root, "port");
	// The getters do not convert between number types either: 8181 read as a real gives 0.0, and
	// 0.25 read as an integer gives 0.
	EXPECT_EQ(tarq_json_string_get(port), nullptr);
	EXPECT_DOUBLE_EQ(tarq_json_real_get(port), 0.0);
	EXPECT_EQ(tarq_json_integer_get(tarq_json_object_get(root, "ratio")), 0);
	EXPECT_EQ(tarq_json_object_get(list, "a"), nullptr);
	EXPECT_EQ(tarq_json_array_size(root), 0u);
	EXPECT_EQ(tarq_json_array_get(root, 0), nullptr);
	EXPECT_FALSE(tarq_json_is_true(port));
	EXPECT_EQ(tarq_json_object_get(root, "missing"), nullptr);
	EXPECT_EQ(tarq_json_object_get(root, nullptr), nullptr);

	/* NULL in, NULL (or 0) out, all the way down a chain of lookups. */
	EXPECT_EQ(tarq_json_object_get(nullptr, "a"), nullptr);
	EXPECT_EQ(tarq_json_string_get(tarq_json_object_get(tarq_json_object_get(root, "x"), "y")), nullptr);
	EXPECT_EQ(tarq_json_array_size(nullptr), 0u);
	EXPECT_EQ(tarq_json_array_get(nullptr, 0), nullptr);
	EXPECT_EQ(tarq_json_string_get(nullptr), nullptr);
	EXPECT_EQ(tarq_json_integer_get(nullptr), 0);
	EXPECT_DOUBLE_EQ(tarq_json_real_get(nullptr), 0.0);
	EXPECT_FALSE(tarq_json_is_true(nullptr));
	EXPECT_EQ(tarq_json_ref(nullptr), nullptr);
	tarq_json_unref(nullptr);

	/* A reference keeps a value alive after its root is gone. */
	tarq_json *kept = tarq_json_ref(list);
	EXPECT_EQ(kept, list);
	// The root goes first on purpose: list was only lent by it, and the reference in kept is what
	// makes the reads below valid.
	tarq_json_unref(root);
	EXPECT_STREQ(tarq_json_string_get(tarq_json_array_get(kept, 0)), "camera-1");
	tarq_json_unref(kept);
}

TEST(Json, ParseErrorsSayWhere)
{
	static const struct {
		const char *name;
		const char *text;
		int line;
		int column;
	} cases[] = {
		{"broken object", "{\"a\": }", 1, 7},
		{"second line", "[1,\n 2,,]", 2, 4},
		{"trailing junk", "{} x", 1, 4},
		{"empty text", "", 1, 0},
	};
	for (const auto &c : cases) {
		tarq_json_error error;
		EXPECT_EQ(tarq_json_load_string(c.text, &error), nullptr) << c.name;
		EXPECT_EQ(error.line, c.line) << c.name << ": " << error.text;
		EXPECT_EQ(error.column, c.column) << c.name << ": " << error.text;
		EXPECT_GT(strlen(error.text), 0u) << c.name;
	}
	EXPECT_EQ(tarq_json_load_string("{", nullptr), nullptr) << "the error record is optional";
	tarq_json_error error;
	EXPECT_EQ(tarq_json_load_string(nullptr, &error), nullptr);
}

TEST(Json, LoadsFiles)
{
	char pattern[] = "/tmp/tarq-json-test-XXXXXX";
	// mkdtemp writes the final name over the X characters, so the pattern has to be a writable
	// array.
	ASSERT_NE(mkdtemp(pattern), nullptr);
	const std::string dir = pattern;
	const std::string path = dir + "/conf.md";
	// The temporary stream is destroyed at the end of this statement, which flushes and closes the
	// file before it is loaded.
	std::ofstream(path) << "{\"md\": {\"enabled\": true}}\n";

	tarq_json_error error;
	tarq_json *value = tarq_json_load_new_file(path.c_str(), 0, &error);
	ASSERT_NE(value, nullptr) << error.text;
	EXPECT_TRUE(tarq_json_is_true(tarq_json_object_get(tarq_json_object_get(value, "md"), "enabled")));
	tarq_json_unref(value);

	EXPECT_EQ(tarq_json_load_new_file(path.c_str(), 1, &error), nullptr) << "flags are reserved";
	EXPECT_EQ(tarq_json_load_new_file((dir + "/absent.md").c_str(), 0, &error), nullptr);
	// When the file cannot be opened, the path is expected both in the source field and in the
	// message.
	EXPECT_NE(std::string(error.source).find("absent.md"), std::string::npos) << error.source;
	EXPECT_NE(std::string(error.text).find("absent.md"), std::string::npos) << error.text;

	std::filesystem::remove_all(dir);
}

} // namespace
