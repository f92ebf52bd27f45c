/*
 * The Onyx messages through nanopb: zentrop's generated records and
 * descriptors, encoded and decoded by the nanopb functions that the host
 * exports to the module. The bytes are written out by hand (Wire), so a
 * fault in the descriptors cannot hide behind the same fault on both sides.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "onyx/onyx.pb.h"

namespace {

// The text fields are fixed char arrays whose last byte nanopb keeps for the terminating NUL, so
// the longest text that fits is 127 bytes. TextLimitsOfDetection places its cases on both sides of
// that edge and has to move with these sizes.
static_assert(sizeof(api_Detection{}.id) == 128);
static_assert(sizeof(api_Detection{}.classification) == 128);

/* Protobuf wire encoding, one field at a time. */
struct Wire {
	std::string bytes;

	Wire &varint(uint32_t tag, uint64_t v)
	{
		key(tag, 0);
		put(v);
		return *this;
	}
	// Writes the low byte first by shifting, so the result doesn't depend on the byte order of the
	// machine running the test.
	Wire &fixed64(uint32_t tag, uint64_t v)
	{
		key(tag, 1);
		for (int i = 0; i < 8; ++i) {
			bytes.push_back(static_cast<char>(v >> (8 * i)));
		}
		return *this;
	}
	Wire &fixed32(uint32_t tag, uint32_t v)
	{
		key(tag, 5);
		for (int i = 0; i < 4; ++i) {
			bytes.push_back(static_cast<char>(v >> (8 * i)));
		}
		return *this;
	}
	Wire &text(uint32_t tag, std::string_view s)
	{
		key(tag, 2);
		put(s.size());
		bytes.append(s);
		return *this;
	}
	// A nested message has the same wire form as text: key, length, bytes. Its content is copied
	// here, so the inner Wire must be complete before it is passed.
	Wire &message(uint32_t tag, const Wire &m) { return text(tag, m.bytes); }
	// Takes the bits of the double through memcpy and writes them even for 0.0, unlike
	// timestamp(), which drops zero fields.
	Wire &real(uint32_t tag, double d)
	{
		uint64_t v;
		std::memcpy(&v, &d, sizeof v);
		return fixed64(tag, v);
	}
	// Appends fields that are already encoded, with no key or length, so a test can splice the
	// tail of one message behind other fields.
	Wire &raw(std::string_view b)
	{
		bytes.append(b);
		return *this;
	}

private:
	// The low three bits hold the wire type and the rest the tag. Tag 16 with type 2 gives 130,
	// which already needs two bytes: 82 01.
	void key(uint32_t tag, int type) { put((uint64_t{tag} << 3) | static_cast<uint64_t>(type)); }
	// Base-128, lowest group first, with the top bit set while more bytes follow: 300 becomes AC
	// 02. The loop tests at its end so that 0 still yields one byte, which an empty text needs for
	// its length.
	void put(uint64_t v)
	{
		do {
			bytes.push_back(static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
			v >>= 7;
		} while (v);
	}
};

// Leaves out zero fields, as a proto3 encoder does, so timestamp(0, 0) is empty and message()
// turns it into a bare key and a length of 0.
Wire timestamp(int64_t seconds, int32_t nanos)
{
	Wire w;
	if (seconds) {
		w.varint(1, static_cast<uint64_t>(seconds));
	}
	if (nanos) {
		// A negative int32 goes on the wire sign-extended to 64 bits, so -1 takes ten bytes and
		// not five.
		w.varint(2, static_cast<uint64_t>(static_cast<int64_t>(nanos)));
	}
	return w;
}

// Gives bytes as "0A 00 12 00", so a failed comparison prints legibly. The loop variable is
// unsigned because a negative char would index outside the digits.
std::string hex(std::string_view bytes)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string out;
	for (unsigned char c : bytes) {
		if (!out.empty()) {
			out += ' ';
		}
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

// Returns what pb_decode returns and, where the caller asks, copies the stream's error text. That
// text must be read after the decode, since the stream carries it.
template <typename Record>
bool decode(std::string_view bytes, const pb_msgdesc_t *desc, Record *out, std::string *why = nullptr)
{
	pb_istream_t in =
		pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()), bytes.size());
	bool ok = pb_decode(&in, desc, out);
	if (why) {
		*why = ok ? "" : PB_GET_ERROR(&in);
	}
	return ok;
}

// A failed encode is recorded as a test failure and also returns an empty string. A test that
// expects no bytes therefore can't pass by accident.
template <typename Record>
std::string encode(const pb_msgdesc_t *desc, const Record &record, size_t capacity = 128)
{
	std::vector<pb_byte_t> buffer(capacity);
	pb_ostream_t out = pb_ostream_from_buffer(buffer.data(), buffer.size());
	if (!pb_encode(&out, desc, &record)) {
		ADD_FAILURE() << "pb_encode: " << PB_GET_ERROR(&out);
		return {};
	}
	// Only the bytes written count; the rest of the buffer is unused capacity.
	return {reinterpret_cast<const char *>(buffer.data()), out.bytes_written};
}

/* A Detection with every field, the id and classification given. */
Wire detection(std::string_view id, std::string_view classification = "person")
{
	// The id comes first on purpose: UnknownTagsAreSkipped cuts this encoding at offsets counted
	// from it. The chain yields a reference to the temporary Wire, which the return copies before
	// the temporary ends.
	return Wire()
		.text(1, id)
		.message(2, timestamp(1700000000, 250))
		.message(3, timestamp(1700000042, 999999999))
		.message(4, Wire().real(1, 55.9).real(2, -3.25))
		.text(5, classification)
		.varint(6, 2);
}

/* A module binds pb_decode by name: the process exports the host's copy, beside the host's API. */
TEST(OnyxMessages, NanopbComesFromTheHost)
{
	// RTLD_DEFAULT searches the global symbol scope, as the binding of a loaded module does. A
	// pb_decode that is linked in but not exported would give null here, or another library's copy
	// would give a different address.
	void *exported = dlsym(RTLD_DEFAULT, "pb_decode");
	ASSERT_EQ(exported, reinterpret_cast<void *>(&pb_decode)) << "the process exports pb_decode";
	Dl_info nanopb{}, host{};
	ASSERT_NE(dladdr(exported, &nanopb), 0);
	// dladdr names the object that holds an address, so comparing the two file names shows whether
	// both symbols live in the same binary.
	ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "tarq_log"), &host), 0);
	EXPECT_STREQ(nanopb.dli_fname, host.dli_fname) << "nanopb and the host API come from one object";
}

TEST(OnyxMessages, StatusRequestEncodesToZeroBytes)
{
	api_OnyxSoftwareStatusRequest request = api_OnyxSoftwareStatusRequest_init_zero;
	EXPECT_EQ(encode(&api_OnyxSoftwareStatusRequest_msg, request), "");
}

TEST(OnyxMessages, DetectionsRequestEncodings)
{
	// The presence flags alone decide whether a time is sent. The second case fills both times
	// with the flags off and expects nothing; the first sends zero times with the flags on and
	// expects two empty submessages. Its literal carries an explicit length because it contains
	// zero bytes.
	const struct {
		const char *name;
		bool has_since, has_until;
		google_protobuf_Timestamp since, until;
		std::string expected;
	} cases[] = {
		{"both at 0 s 0 ns", true, true, {0, 0}, {0, 0}, std::string("\x0a\x00\x12\x00", 4)},
		{"no presence flags", false, false, {5, 5}, {6, 6}, ""},
		{"until only", false, true, {5, 5}, {1700000001, 0},
			Wire().message(2, timestamp(1700000001, 0)).bytes},
		{"the module's shape: nanos only where non-zero", true, true, {1700000000, 123456789},
			{1700000001, 0},
			Wire().message(1, timestamp(1700000000, 123456789))
				.message(2, timestamp(1700000001, 0))
				.bytes},
		{"largest: negative values take ten bytes", true, true, {INT64_MIN, INT32_MIN}, {-1, -1},
			Wire().message(1, timestamp(INT64_MIN, INT32_MIN))
				.message(2, timestamp(-1, -1))
				.bytes},
	};
	for (const auto &c : cases) {
		api_DetectionsRequest request = api_DetectionsRequest_init_zero;
		request.has_since_time = c.has_since;
		request.since_time = c.since;
		request.has_until_time = c.has_until;
		request.until_time = c.until;
		EXPECT_EQ(hex(encode(&api_DetectionsRequest_msg, request)), hex(c.expected)) << c.name;
	}
	// Each time needs two ten-byte varints with a one-byte key each, 22 bytes, plus its own key
	// and length: 24, and twice that is 48. The index 4 means the last case, so new cases must not
	// shift it.
	EXPECT_EQ(cases[4].expected.size(), 48u) << "the most a request can need";
}

TEST(OnyxMessages, EncodingThatDoesNotFitFails)
{
	api_DetectionsRequest request = api_DetectionsRequest_init_zero;
	request.has_since_time = request.has_until_time = true;
	request.since_time = {1700000000, 1};
	request.until_time = {1700000001, 0};
	// The first time alone needs ten bytes: key and length, six for the seconds and two for the
	// nanos. The encoder must fail rather than write past these eight.
	pb_byte_t buffer[8];
	pb_ostream_t out = pb_ostream_from_buffer(buffer, sizeof buffer);
	EXPECT_FALSE(pb_encode(&out, &api_DetectionsRequest_msg, &request));
	// PB_GET_ERROR gives "(none)" when no reason was set, so this checks that the failure has one.
	EXPECT_STRNE(PB_GET_ERROR(&out), "(none)");
}

TEST(OnyxMessages, TextLimitsOfDetection)
{
	const struct {
		const char *name;
		size_t id_size, classification_size;
		bool decodes;
	} cases[] = {
		{"empty texts", 0, 0, true},
		{"id of 127 bytes", 127, 6, true},
		{"classification of 127 bytes", 8, 127, true},
		{"id of 128 bytes", 128, 6, false},
		{"classification of 128 bytes", 8, 128, false},
		{"id of 4000 bytes", 4000, 6, false},
	};
	for (const auto &c : cases) {
		const std::string id(c.id_size, 'i');
		const std::string classification(c.classification_size, 'c');
		api_Detection d = api_Detection_init_zero;
		std::string why;
		ASSERT_EQ(decode(detection(id, classification).bytes, &api_Detection_msg, &d, &why),
			c.decodes)
			<< c.name << ": " << why;
		if (c.decodes) {
			EXPECT_EQ(d.id, id) << c.name;
			EXPECT_EQ(d.classification, classification) << c.name;
			// The severity follows the classification on the wire, so a right value here shows
			// that decoding went on correctly after a text of full length.
			EXPECT_EQ(d.severity, api_DetectionSeverity_DETECTION_SEVERITY_MEDIUM) << c.name;
		} else {
			EXPECT_FALSE(why.empty()) << c.name;
		}
	}
}

TEST(OnyxMessages, DetectionWithoutLastUpdateTime)
{
	const Wire bytes = Wire().text(1, "t-1")
				   .message(2, timestamp(1700000000, 5))
				   .message(4, Wire().real(1, 1.5).real(2, 2.5))
				   .text(5, "vehicle")
				   .varint(6, 3);
	api_Detection d;
	std::memset(&d, 0x5a, sizeof d); /* whatever the record held before */
	ASSERT_TRUE(decode(bytes.bytes, &api_Detection_msg, &d));
	// The message has no tag 3. pb_decode resets the record before it reads, so the flag and the
	// time come out as zero and not as the 0x5a pattern.
	EXPECT_FALSE(d.has_last_update_time);
	EXPECT_EQ(d.last_update_time.seconds, 0);
	EXPECT_EQ(d.last_update_time.nanos, 0);
	EXPECT_TRUE(d.has_start_time);
	EXPECT_EQ(d.start_time.seconds, 1700000000);
	EXPECT_EQ(d.start_time.nanos, 5);
	EXPECT_TRUE(d.has_latest_position);
	EXPECT_EQ(d.latest_position.latitude, 1.5);
	EXPECT_STREQ(d.id, "t-1");
	EXPECT_STREQ(d.classification, "vehicle");
	EXPECT_EQ(d.severity, api_DetectionSeverity_DETECTION_SEVERITY_HIGH);
}

TEST(OnyxMessages, UnknownTagsAreSkipped)
{
	const Wire plain = detection("t-9");
	// The offset 5 is the id field: key, length and the three bytes of "t-9". The Timestamp case
	// also skips the key and length of field 2 and its 9 bytes, and so resumes at field 3. Tag
	// 536870911 is 2^29 - 1, the highest that protobuf allows.
	const struct {
		const char *name;
		Wire bytes;
	} cases[] = {
		{"varint tag 7 at the end", detection("t-9").varint(7, 300)},
		{"text tag 16 first", Wire().text(16, "not for you").raw(plain.bytes)},
		{"fixed32 tag 100 in the middle",
			Wire().text(1, "t-9").fixed32(100, 7).raw(plain.bytes.substr(5))},
		{"fixed64 at the highest tag", detection("t-9").fixed64(536870911, 1)},
		{"tag 3 inside a Timestamp",
			Wire().text(1, "t-9")
				.message(2, timestamp(1700000000, 250).varint(3, 1))
				.raw(plain.bytes.substr(5 + 2 + timestamp(1700000000, 250).bytes.size()))},
		{"a nested message of tag 9",
			detection("t-9").message(9, Wire().text(1, "deep").varint(2, 1))},
	};
	api_Detection expected = api_Detection_init_zero;
	ASSERT_TRUE(decode(plain.bytes, &api_Detection_msg, &expected));
	for (const auto &c : cases) {
		api_Detection d = api_Detection_init_zero;
		std::string why;
		ASSERT_TRUE(decode(c.bytes.bytes, &api_Detection_msg, &d, &why)) << c.name << ": " << why;
		// Comparing the whole record also catches stray writes behind the end of a text, which
		// comparing the fields would miss. Both records start from the same initialiser for this
		// reason.
		EXPECT_EQ(std::memcmp(&d, &expected, sizeof d), 0) << c.name;
	}
}

// What the decode callback reaches through its arg. The default fail_at is a count the vector
// can't reach, so by default no element is refused.
struct Collected {
	std::vector<api_Detection> detections;
	size_t fail_at = SIZE_MAX; /* the decoder refuses this element */
};

// nanopb calls this for each element, with a stream limited to that element's bytes. A record is
// stored only after it decoded completely, so a failed element leaves no trace.
bool collect_detection(pb_istream_t *stream, const pb_field_t *, void **arg)
{
	auto *c = static_cast<Collected *>(*arg);
	// Checked before anything is read: with fail_at 1, element 0 is stored and the second is
	// refused.
	if (c->detections.size() == c->fail_at) {
		PB_RETURN_ERROR(stream, "refused by the test");
	}
	api_Detection d = api_Detection_init_zero;
	if (!pb_decode(stream, &api_Detection_msg, &d)) {
		return false;
	}
	c->detections.push_back(d);
	return true;
}

TEST(OnyxMessages, ResponseCallsTheDecoderOncePerDetection)
{
	const struct {
		const char *name;
		Wire bytes;
		bool decodes;
		std::vector<std::string> ids;
	} cases[] = {
		{"no detections", Wire(), true, {}},
		{"one", Wire().message(1, detection("a")), true, {"a"}},
		{"three in order",
			Wire().message(1, detection("a"))
				.message(1, detection("b"))
				.message(1, detection("c")),
			true, {"a", "b", "c"}},
		{"an empty detection", Wire().message(1, Wire()), true, {""}},
		{"an unknown field between",
			Wire().message(1, detection("a")).varint(2, 1).message(1, detection("b")), true,
			{"a", "b"}},
		{"an id of 128 bytes fails the whole response",
			Wire().message(1, detection("a")).message(1, detection(std::string(128, 'x'))), false,
			{"a"}},
	};
	for (const auto &c : cases) {
		Collected collected;
		api_DetectionsResponse response = api_DetectionsResponse_init_zero;
		// Set after the initialiser, which would clear it. The arg points at a local, which must
		// live until the decode returns.
		response.detections.funcs.decode = collect_detection;
		response.detections.arg = &collected;
		std::string why;
		EXPECT_EQ(decode(c.bytes.bytes, &api_DetectionsResponse_msg, &response, &why), c.decodes)
			<< c.name << ": " << why;
		std::vector<std::string> ids;
		for (const api_Detection &d : collected.detections) {
			ids.emplace_back(d.id);
		}
		// Compared for failing responses too: elements before the bad one have already reached the
		// callback, so the last case still collects "a". A caller must not take collected elements
		// as proof of a good response.
		EXPECT_EQ(ids, c.ids) << c.name;
	}
}

TEST(OnyxMessages, DecoderRefusalFailsTheResponse)
{
	Collected collected;
	collected.fail_at = 1;
	api_DetectionsResponse response = api_DetectionsResponse_init_zero;
	response.detections.funcs.decode = collect_detection;
	response.detections.arg = &collected;
	// The second detection is refused, so decoding stops there and the third never reaches the
	// callback. The callback's reason must come through from the element's stream to the outer
	// one.
	const Wire bytes =
		Wire().message(1, detection("a")).message(1, detection("b")).message(1, detection("c"));
	std::string why;
	EXPECT_FALSE(decode(bytes.bytes, &api_DetectionsResponse_msg, &response, &why));
	EXPECT_EQ(why, "refused by the test");
	EXPECT_EQ(collected.detections.size(), 1u);
}

TEST(OnyxMessages, StatusStringsAreSkipped)
{
	const Wire bytes = Wire().text(1, "site north")
				   .text(2, std::string(5000, 'v')) /* far over anything with fixed storage */
				   .message(3, timestamp(3600, 5))
				   .message(4, timestamp(3590, 0))
				   .varint(5, 1)
				   .varint(6, 2)
				   .varint(7, 3)
				   .varint(8, 1ULL << 40)
				   .varint(9, 4096)
				   .varint(10, 12);
	api_OnyxSoftwareStatusResponse s = api_OnyxSoftwareStatusResponse_init_zero;
	std::string why;
	ASSERT_TRUE(decode(bytes.bytes, &api_OnyxSoftwareStatusResponse_msg, &s, &why)) << why;
	// With no decode function set, nanopb skips the field whatever its length, so 5000 bytes need
	// no storage.
	EXPECT_EQ(s.sitename.funcs.decode, nullptr);
	EXPECT_TRUE(s.has_software_uptime);
	EXPECT_EQ(s.software_uptime.seconds, 3600);
	EXPECT_EQ(s.software_uptime.nanos, 5);
	EXPECT_TRUE(s.has_sensor_data_uptime);
	EXPECT_EQ(s.sensor_data_uptime.seconds, 3590);
	EXPECT_EQ(s.num_system_errors, 1);
	EXPECT_EQ(s.num_active_events, 2);
	EXPECT_EQ(s.num_event_updates, 3);
	// 2^40 doesn't fit in 32 bits, so a field generated too narrow would fail here.
	EXPECT_EQ(s.database_size, int64_t{1} << 40);
	EXPECT_EQ(s.database_journal_size, 4096);
	EXPECT_EQ(s.num_open_files, 12);
}

TEST(OnyxMessages, BadInputFailsWithAReason)
{
	const std::string good = Wire().message(1, detection("a")).bytes;
	// Most cases promise more than they hold: 0A 05 announces five bytes and two follow. 0F is tag
	// 1 with wire type 7, which doesn't exist, and 30 is tag 6 as a varint, which may take ten
	// bytes at most. The last case shows that a skipped text is still checked against the end of
	// the input.
	const struct {
		const char *name;
		const pb_msgdesc_t *desc;
		std::string bytes;
	} cases[] = {
		{"response without its last byte", &api_DetectionsResponse_msg,
			good.substr(0, good.size() - 1)},
		{"response cut inside the length", &api_DetectionsResponse_msg, std::string("\x0a", 1)},
		{"detection longer than the message", &api_DetectionsResponse_msg,
			std::string("\x0a\x05\x0a\x01", 4)},
		{"wire type 7", &api_DetectionsResponse_msg, std::string("\x0f\x01", 2)},
		{"varint of eleven bytes", &api_Detection_msg, "\x30" + std::string(10, '\xff') + "\x01"},
		{"status cut inside a Duration", &api_OnyxSoftwareStatusResponse_msg,
			std::string("\x1a\x02\x08", 3)},
		{"status text with no bytes", &api_OnyxSoftwareStatusResponse_msg,
			std::string("\x0a\x04si", 4)},
	};
	for (const auto &c : cases) {
		Collected collected;
		api_DetectionsResponse response = api_DetectionsResponse_init_zero;
		response.detections.funcs.decode = collect_detection;
		response.detections.arg = &collected;
		api_Detection detection_record = api_Detection_init_zero;
		api_OnyxSoftwareStatusResponse status = api_OnyxSoftwareStatusResponse_init_zero;
		// pb_decode takes an untyped pointer and writes as the descriptor says, so the record must
		// be the one that belongs to it.
		void *record = c.desc == &api_Detection_msg     ? static_cast<void *>(&detection_record)
			: c.desc == &api_DetectionsResponse_msg ? static_cast<void *>(&response)
								: static_cast<void *>(&status);
		pb_istream_t in = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(c.bytes.data()),
			c.bytes.size());
		EXPECT_FALSE(pb_decode(&in, c.desc, record)) << c.name;
		// The raw pointer is tested, which is why this test opens its own stream: decode() would
		// turn a missing reason into "(none)".
		EXPECT_NE(in.errmsg, nullptr) << c.name;
	}
}

} // namespace
