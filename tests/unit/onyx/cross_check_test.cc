/*
 * Two independent encoders of the Onyx messages check each other: random
 * Detections, edge values among them, encoded by libprotobuf (the encoder of
 * onyx-sim) must decode through nanopb (zentrop's records, libtarqhost's
 * functions) to the same values; DetectionsRequests that nanopb encodes must
 * parse in libprotobuf to the same values. The seed is fixed, so a failure
 * repeats; each case prints its index and values.
 */
#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "onyx/onyx.pb.h"
#include "wire_protobuf.h"

namespace {

// The tests start from this seed, plus 1 and plus 2, so that they do not all draw the same
// sequence.
constexpr uint32_t kSeed = 20240501;
constexpr int kRounds = 400;

// Draws test values from one generator. Each draw moves it on, so adding, removing or reordering a
// draw changes every value after it, and an index from an earlier failure then names another case.
class Random {
public:
	explicit Random(uint32_t seed) : gen_(seed) {}

	// Gives 0 to n - 1. n must not be 0, as n - 1 would wrap to the largest uint64_t and the
	// result could be any value.
	uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen_); }
	// below(100) gives 0 to 99, so chance(30) holds for 30 of the 100 values, chance(0) never and
	// chance(100) always.
	bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }

	int64_t seconds()
	{
		static const int64_t edges[] = {0, 1, -1, INT64_MAX, INT64_MIN, 1700000000, 253402300799,
			-62135596800};
		if (chance(30)) {
			return edges[below(std::size(edges))];
		}
		// The generator yields 32 bits, so these values lie between 0 and 4294967295; negative and
		// larger ones come from the edges alone.
		return static_cast<int64_t>(gen_());
	}
	int32_t nanos()
	{
		// Some edges lie outside the 0 to 999999999 drawn below, on purpose: the encoders must
		// carry the number as it is.
		static const int32_t edges[] = {0, 1, -1, 999999999, -999999999, INT32_MAX, INT32_MIN};
		if (chance(30)) {
			return edges[below(std::size(edges))];
		}
		return static_cast<int32_t>(below(1000000000));
	}
	double coordinate()
	{
		static const double edges[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
			-std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
			-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(),
			std::numeric_limits<double>::max(), 90.0, -180.0};
		if (chance(25)) {
			return edges[below(std::size(edges))];
		}
		// Used for latitude as well as longitude, so latitudes past 90 occur.
		return std::uniform_real_distribution<double>(-180.0, 180.0)(gen_);
	}
	/* Valid UTF-8 without NUL, of `size` bytes exactly. */
	std::string text(size_t size)
	{
		static const char *const pieces[] = {"a", "Z", "-", "_", "7", " ", "\xc3\xa9", "\xe2\x82\xac",
			"\xf0\x9f\x9a\xb6"};
		std::string s;
		while (s.size() < size) {
			std::string_view p = pieces[below(std::size(pieces))];
			// The pieces are one to four bytes long. One that would overshoot is replaced by a
			// single "x" instead of being cut, which would leave broken UTF-8: with 2 bytes left,
			// a four-byte piece gives way to "x" and the loop goes round for the last byte.
			if (s.size() + p.size() > size) {
				p = "x";
			}
			s += p;
		}
		return s;
	}
	std::string limited_text()
	{
		// 127 bytes is the longest text the nanopb record takes; 128 already fails in
		// LongerTextsFailInNanopbOnly. The other branch stays within the limit too, below(128)
		// giving 0 to 127.
		static const size_t edges[] = {0, 1, 126, 127};
		return text(chance(40) ? edges[below(std::size(edges))] : below(128));
	}
	int severity()
	{
		return chance(90) ? static_cast<int>(below(4)) : 7; /* a value from a newer server */
	}

	// Braces evaluate their members from left to right, so the seconds are drawn before the nanos
	// whatever the compiler; function arguments would not promise that.
	wire::Time time() { return {seconds(), nanos()}; }

	wire::Detection detection()
	{
		wire::Detection d;
		d.id = limited_text();
		// The optional fields are left out in about one case of five, so that absence is checked
		// as well as the values.
		if (chance(80)) {
			d.start_time = time();
		}
		if (chance(80)) {
			d.last_update_time = time();
		}
		if (chance(80)) {
			d.latest_position = wire::Position{coordinate(), coordinate()};
		}
		d.classification = limited_text();
		d.severity = severity();
		return d;
	}

private:
	std::mt19937 gen_;
};

std::string describe(const wire::Detection &d)
{
	std::ostringstream o;
	// The byte lengths are printed beside the texts because the interesting cases sit at 126 and
	// 127 bytes, hard to count by eye.
	o << "id(" << d.id.size() << ")=\"" << d.id << "\" class(" << d.classification.size() << ")=\""
	  << d.classification << "\" severity=" << d.severity;
	if (d.start_time) {
		o << " start=" << d.start_time->seconds << "s" << d.start_time->nanos << "ns";
	}
	if (d.last_update_time) {
		o << " last=" << d.last_update_time->seconds << "s" << d.last_update_time->nanos << "ns";
	}
	if (d.latest_position) {
		o << " pos=" << d.latest_position->latitude << "," << d.latest_position->longitude;
	}
	return o.str();
}

/* Field by field; doubles by their bits, so NaN and -0.0 count too. */
void expect_same(const wire::Detection &sent, const api_Detection &got, const std::string &name)
{
	// The decoded text is compared as a C string, up to its first NUL. That is why Random::text()
	// never produces one.
	EXPECT_EQ(got.id, sent.id) << name;
	EXPECT_EQ(got.classification, sent.classification) << name;
	/*
	 * A value past DETECTION_SEVERITY_HIGH is outside what C++ lets the
	 * enumeration hold, so its bytes are read as the int32 they are.
	 */
	static_assert(sizeof got.severity == sizeof(int32_t));
	int32_t severity;
	std::memcpy(&severity, &got.severity, sizeof severity);
	EXPECT_EQ(severity, sent.severity) << name;
	const struct {
		const char *field;
		const std::optional<wire::Time> &sent;
		bool has;
		const google_protobuf_Timestamp &got;
	} times[] = {
		{"start_time", sent.start_time, got.has_start_time, got.start_time},
		{"last_update_time", sent.last_update_time, got.has_last_update_time, got.last_update_time},
	};
	for (const auto &t : times) {
		// A failed ASSERT returns from this helper only; the calling test goes on to its next
		// detection.
		ASSERT_EQ(t.has, t.sent.has_value()) << name << " " << t.field;
		// For an absent time the decoded fields must still be the zeros that collect() started
		// from.
		EXPECT_EQ(t.got.seconds, t.sent ? t.sent->seconds : 0) << name << " " << t.field;
		EXPECT_EQ(t.got.nanos, t.sent ? t.sent->nanos : 0) << name << " " << t.field;
	}
	ASSERT_EQ(got.has_latest_position, sent.latest_position.has_value()) << name;
	const wire::Position p = sent.latest_position.value_or(wire::Position{});
	// Compared as numbers, a NaN would differ from itself and -0.0 would equal 0.0, so a lost sign
	// or payload would go unseen.
	EXPECT_EQ(std::bit_cast<uint64_t>(got.latest_position.latitude), std::bit_cast<uint64_t>(p.latitude))
		<< name;
	EXPECT_EQ(std::bit_cast<uint64_t>(got.latest_position.longitude),
		std::bit_cast<uint64_t>(p.longitude))
		<< name;
}

// nanopb calls this once for each element of the repeated field, with a stream bounded to that
// element. `arg` points to the vector set up by the test, and returning false makes the outer
// pb_decode fail.
bool collect(pb_istream_t *stream, const pb_field_t *, void **arg)
{
	api_Detection d = api_Detection_init_zero;
	if (!pb_decode(stream, &api_Detection_msg, &d)) {
		return false;
	}
	static_cast<std::vector<api_Detection> *>(*arg)->push_back(d);
	return true;
}

TEST(OnyxCrossCheck, DetectionsFromLibprotobufDecodeThroughNanopb)
{
	Random random(kSeed);
	size_t detections = 0;
	for (int round = 0; round < kRounds; ++round) {
		// Between 0 and 5 detections, so empty responses are covered.
		std::vector<wire::Detection> sent(random.below(6));
		for (wire::Detection &d : sent) {
			d = random.detection();
		}
		const std::string bytes = wire::encode_response(sent);

		std::vector<api_Detection> got;
		api_DetectionsResponse response = api_DetectionsResponse_init_zero;
		// Both must be set before decoding: nanopb skips a callback field that has no function,
		// and `got` would stay empty without an error.
		response.detections.funcs.decode = collect;
		response.detections.arg = &got;
		pb_istream_t in = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()),
			bytes.size());
		ASSERT_TRUE(pb_decode(&in, &api_DetectionsResponse_msg, &response))
			<< "round " << round << ": " << PB_GET_ERROR(&in);
		ASSERT_EQ(got.size(), sent.size()) << "round " << round;
		for (size_t i = 0; i < sent.size(); ++i) {
			expect_same(sent[i], got[i],
				"round " + std::to_string(round) + " #" + std::to_string(i) + " " +
					describe(sent[i]));
		}
		detections += sent.size();
	}
	// About 2.5 detections a round make some 1000 in all, well above the 400 required. This keeps
	// the test from passing on empty responses alone.
	EXPECT_GT(detections, static_cast<size_t>(kRounds)) << "the rounds carried detections at all";
}

TEST(OnyxCrossCheck, LongerTextsFailInNanopbOnly)
{
	Random random(kSeed + 1);
	for (size_t size : {128, 129, 1000}) {
		for (bool in_id : {true, false}) {
			// All texts start within the limit and one is then replaced by a longer one, so a
			// failure to decode can only come from that field.
			wire::Detection d = random.detection();
			(in_id ? d.id : d.classification) = random.text(size);
			const std::string bytes = wire::encode_detection(d);
			api_Detection got = api_Detection_init_zero;
			pb_istream_t in =
				pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()),
					bytes.size());
			EXPECT_FALSE(pb_decode(&in, &api_Detection_msg, &got))
				<< (in_id ? "id" : "classification") << " of " << size << " bytes";
		}
	}
}

// Carries the values to encode_severities() through the callback's untyped argument; it has to
// live until pb_encode returns.
struct Severities {
	std::vector<int> values;
};

// Writes a tag before every value, the unpacked form of a repeated field, which protobuf parsers
// accept as well as the packed one. An empty list writes nothing.
bool encode_severities(pb_ostream_t *stream, const pb_field_t *field, void *const *arg)
{
	for (int s : static_cast<const Severities *>(*arg)->values) {
		if (!pb_encode_tag_for_field(stream, field) ||
			!pb_encode_varint(stream, static_cast<uint64_t>(s))) {
			return false;
		}
	}
	return true;
}

TEST(OnyxCrossCheck, RequestsFromNanopbParseInLibprotobuf)
{
	Random random(kSeed + 2);
	for (int round = 0; round < kRounds; ++round) {
		const std::string name = "round " + std::to_string(round);
		wire::Request sent;
		if (random.chance(85)) {
			sent.since_time = random.time();
		}
		if (random.chance(85)) {
			sent.until_time = random.time();
		}
		Severities severities;
		if (random.chance(30)) {
			// below(5) is drawn once, when the loop starts. Together with the 30 percent above,
			// about 24 rounds in 100 carry severities, and the others reach the byte comparison at
			// the end.
			for (size_t n = random.below(5); n > 0; --n) {
				severities.values.push_back(random.severity());
			}
		}
		sent.severities = severities.values;

		api_DetectionsRequest request = api_DetectionsRequest_init_zero;
		// nanopb writes a submessage only if its flag is set; without it the time would be left
		// out silently.
		request.has_since_time = sent.since_time.has_value();
		request.has_until_time = sent.until_time.has_value();
		if (sent.since_time) {
			request.since_time = {sent.since_time->seconds, sent.since_time->nanos};
		}
		if (sent.until_time) {
			request.until_time = {sent.until_time->seconds, sent.until_time->nanos};
		}
		if (!severities.values.empty()) {
			request.severities.funcs.encode = encode_severities;
			request.severities.arg = &severities;
		}
		// Ample room: a time needs at most two ten-byte varints with their tags, 22 bytes, plus 2
		// for its own tag and length. Two times and four severities of 2 bytes come to 56.
		pb_byte_t buffer[256];
		pb_ostream_t out = pb_ostream_from_buffer(buffer, sizeof buffer);
		ASSERT_TRUE(pb_encode(&out, &api_DetectionsRequest_msg, &request))
			<< name << ": " << PB_GET_ERROR(&out);
		// The length is passed because the encoded bytes may contain NULs.
		const std::string bytes(reinterpret_cast<const char *>(buffer), out.bytes_written);

		wire::Request got;
		ASSERT_TRUE(wire::parse_request(bytes, &got)) << name;
		// Presence is asserted before the values are read, as reading an optional that is empty is
		// undefined.
		ASSERT_EQ(got.since_time.has_value(), sent.since_time.has_value()) << name;
		ASSERT_EQ(got.until_time.has_value(), sent.until_time.has_value()) << name;
		if (sent.since_time) {
			EXPECT_EQ(got.since_time->seconds, sent.since_time->seconds) << name;
			EXPECT_EQ(got.since_time->nanos, sent.since_time->nanos) << name;
		}
		if (sent.until_time) {
			EXPECT_EQ(got.until_time->seconds, sent.until_time->seconds) << name;
			EXPECT_EQ(got.until_time->nanos, sent.until_time->nanos) << name;
		}
		EXPECT_EQ(got.severities, sent.severities) << name;
		if (sent.severities.empty()) {
			/* libprotobuf packs repeated enums; without them the bytes must agree too. */
			EXPECT_EQ(bytes, wire::encode_request(sent)) << name;
		}
	}
}

} // namespace
