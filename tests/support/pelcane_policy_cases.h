/*
 * The engines texts and conf.md documents of pelcane's policy tests, with
 * what each one decides. The unit tests run them as tables; the fuzz seed
 * generator writes them as the policy target's seeds.
 *
 * Threads: constant data.
 */
#ifndef TARQ_TESTS_PELCANE_POLICY_CASES_H
#define TARQ_TESTS_PELCANE_POLICY_CASES_H

#include <optional>
#include <string>
#include <vector>

#include "tarq/video_decoder.h"

namespace pelcane_test {

// Supplies tables that pair configuration texts with the results expected from them. engine()
// wraps a body as a single-engine text for many of the scan rows; the other rows spell out their
// whole text, because they need several engines, odd spacing or a cut-off end. Both tables are
// built afresh and returned by value. The rows expect literal text matching, not JSON parsing, so
// reformatting a text can change its result.
inline std::string engine(const std::string &body)
{
	// The body goes in verbatim, and a brace directly follows its last character: a body ending in
	// "streamnum":2 yields 2}}, which the first scan row relies on.
	return "{\"vae\":{" + body + "}}";
}

/* An engines text with "ONVIF_PROFILE_2" set and no recording policies: the rates it gives. */
struct ScanCase {
	const char *name;
	std::string engines;
	tarq_decoder_rate full;
	tarq_decoder_rate review;
	// 1 in each row whose text holds exactly "active":true, even where both rates stay NONE; 0 in
	// the rest.
	int vae;
};

// Rows are filled by position, so the order of ScanCase's fields matters. Stream 1 raises full and
// stream 2 raises review; 12, 3 or a quoted "2" raises neither.
inline std::vector<ScanCase> scan_cases()
{
	constexpr tarq_decoder_rate FULL = TARQ_DECODER_RATE_FULL;
	// Expected for full only where no activity text matches.
	constexpr tarq_decoder_rate KEY = TARQ_DECODER_RATE_KEY_1FPS;
	constexpr tarq_decoder_rate NONE = TARQ_DECODER_RATE_NONE;
	return {
		{"stream 2 then a brace", engine(R"("active":true,"streamnum":2)"), NONE, FULL, 1},
		{"stream 1 then a comma", engine(R"("active":true,"streamnum":1,"x":0)"), FULL, NONE, 1},
		{"two engines, streams 1 and 2",
			R"({"a":{"active":true,"streamnum":1},"b":{"active":true,"streamnum":2}})", FULL,
			FULL, 1},
		{"stream key before the activity text", engine(R"("streamnum":2,"active":true)"), NONE, FULL,
			1},
		{"no stream key anywhere", engine(R"("active":true)"), FULL, NONE, 1},
		{"stream key only in a later, inactive engine",
			R"({"a":{"active":true},"b":{"active":false,"streamnum":2}})", FULL, NONE, 1},
		{"an inactive engine's key counts for the next active engine",
			R"({"a":{"streamnum":2,"active":false},"b":{"active":true}})", NONE, FULL, 1},
		{"stream value 12", engine(R"("active":true,"streamnum":12)"), NONE, NONE, 1},
		{"stream value \"2\"", engine(R"("active":true,"streamnum":"2")"), NONE, NONE, 1},
		{"a space before the digit", engine(R"("active":true,"streamnum": 2)"), NONE, NONE, 1},
		{"stream value 3", engine(R"("active":true,"streamnum":3)"), NONE, NONE, 1},
		{"a later engine never lowers a rate",
			R"({"a":{"active":true,"streamnum":2},"b":{"active":true,"streamnum":3}})", NONE,
			FULL, 1},
		{"no brace after the activity text: nothing changes", R"({"a":{"streamnum":2,"active":true)",
			NONE, NONE, 1},
		{"no brace after the second engine: the first one's rates stand",
			R"({"a":{"active":true,"streamnum":2},"b":{"active":true,"streamnum":1)", NONE, FULL,
			1},
		{"a space after the activity colon is not matched", engine(R"("active": true,"streamnum":2)"),
			KEY, NONE, 0},
		{"a capital T is not matched", engine(R"("active":True,"streamnum":2)"), KEY, NONE, 0},
		{"pretty-printed JSON is not matched",
			"{\n  \"vae\": {\n    \"active\": true,\n    \"streamnum\": 2\n  }\n}", KEY, NONE, 0},
	};
}

/* An engines text and a conf.md (none: no file): the mv they give, and whether loading fails. */
struct MdCase {
	const char *name;
	std::string engines;
	bool profile2;
	// nullopt stands for an absent file, unlike a present file with broken JSON; both expect
	// load_error.
	std::optional<std::string> conf_md;
	// 1 needs the JSON boolean true; the string "true" and the number 1 give 0.
	int mv;
	bool load_error;
};

// Rows without a recognised md activity still use mv_true, so their 0 comes from the engines text
// alone.
inline std::vector<MdCase> md_cases()
{
	const std::string active = R"({"md":{"active":true}})";
	const std::string mv_true = R"({"engine-specific":{"mv":true}})";
	return {
		{"mv true", active, false, mv_true, 1, false},
		{"mv true, second profile set", active, true, mv_true, 1, false},
		{"mv \"true\"", active, false, R"({"engine-specific":{"mv":"true"}})", 0, false},
		{"mv 1", active, false, R"({"engine-specific":{"mv":1}})", 0, false},
		{"mv false", active, false, R"({"engine-specific":{"mv":false}})", 0, false},
		{"no mv member", active, false, R"({"engine-specific":{}})", 0, false},
		{"no engine-specific member", active, false, R"({"mv":true})", 0, false},
		{"conf.md missing", active, false, std::nullopt, 0, true},
		{"conf.md not JSON", active, false, "{\"engine-specific\":", 0, true},
		{"md activity after the brace that follows its key",
			R"({"md":{"x":1},"other":{"active":true}})", false, mv_true, 0, false},
		{"md activity with no brace after the key", R"({"md":{"active":true)", false, mv_true, 0,
			false},
		{"md key with a space before its colon", R"({"md" :{"active":true}})", false, mv_true, 0,
			false},
		{"md engine inactive", R"({"md":{"active":false}})", false, mv_true, 0, false},
	};
}

} // namespace pelcane_test

#endif /* TARQ_TESTS_PELCANE_POLICY_CASES_H */
