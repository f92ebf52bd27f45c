/*
 * fuzz-seeds DIR: writes the seed corpora of the fuzz targets, made here
 * rather than kept as binary files: DIR/detections_fuzz (a selector byte and
 * DetectionsResponse bytes encoded with nanopb), DIR/credentials_fuzz
 * ("CREDENTIALS" texts), DIR/config_fuzz (INI files, the sample
 * configuration among them), DIR/pelcane_policy_fuzz (the policy tests'
 * engines texts and conf.md files) and DIR/pelcane_pipeline_fuzz (frame
 * sequences of the pipeline tests), DIR/probe_fuzz (an answer byte and
 * OnyxSoftwareStatusResponse bytes), DIR/console_fuzz (the console tests'
 * lines) and DIR/startup_fuzz (the INI files of config_fuzz and the camera
 * tests' devices) and DIR/http_request_fuzz (request targets: every route,
 * traversal attempts, queries). Single-threaded.
 */
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tests/support/pelcane_policy_cases.h"

namespace {

namespace fs = std::filesystem;

bool write_all(const fs::path &dir, const std::vector<std::string> &seeds)
{
	std::error_code ec;
	fs::create_directories(dir, ec);
	for (size_t i = 0; i < seeds.size(); i++) {
		char name[32];
		std::snprintf(name, sizeof name, "seed-%03zu", i);
		std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
		out << seeds[i];
		if (!out) {
			std::fprintf(stderr, "fuzz-seeds: cannot write %s\n", (dir / name).c_str());
			return false;
		}
	}
	return true;
}

std::string with_selector(uint8_t selector, const std::vector<fuzz::Detection> &detections)
{
	return std::string(1, static_cast<char>(selector)) + fuzz::encode_response(detections);
}

std::vector<std::string> detection_seeds()
{
	using D = fuzz::Detection;
	using fuzz::detection;
	const D plain = detection("walker-1", "person");
	D no_position = detection("car-2", "vehicle");
	no_position.position.reset();
	D no_time = detection("ghost", "unknown");
	no_time.has_update = false;
	D earlier = detection("car-3", "vehicle");
	earlier.nanos = 499;
	const D awkward =
		detection("id \"with\" \\quotes\\", "class \"q\" \\ \t\n\x01 caf\xc3\xa9 \xff\xfe end");
	const D long_id = detection(std::string(100, 'L'), "vehicle");
	const D max_id = detection(std::string(127, 'M'), std::string(127, 'c'));
	const D id63 = detection(std::string(63, 'x'), "digging");
	/* A severity the enumeration does not list, written in the verbose line. */
	D odd_severity = detection("walker-9", "person");
	odd_severity.severity = 50;

	std::vector<D> many;
	for (int i = 0; i < 40; i++)
		many.push_back(detection("target-" + std::to_string(i % 7), i % 2 ? "vehicle" : "person",
			1714564800 + i / 3, 500 + i));

	std::vector<std::string> seeds;
	/* Every attribute, with and without verbose lines, over the same detections. */
	for (uint8_t selector = 0; selector < 16; selector++)
		seeds.push_back(with_selector(selector, {plain, no_position, plain}));
	seeds.push_back(with_selector(2, {}));
	seeds.push_back(with_selector(0x12, {plain, earlier, no_time}));
	seeds.push_back(with_selector(0x02, {awkward, awkward}));
	seeds.push_back(with_selector(0x0a, {long_id, long_id, id63, max_id}));
	seeds.push_back(with_selector(0x25, many));
	seeds.push_back(with_selector(0x30, {plain}));
	seeds.push_back(with_selector(0x08, {odd_severity}));
	/* A field of an unknown tag (15, varint) in the response and a truncated one. */
	std::string unknown = with_selector(0x01, {plain});
	unknown += std::string("\x78\x2a", 2);
	seeds.push_back(unknown);
	std::string cut = with_selector(0x02, {plain, awkward});
	cut.resize(cut.size() - 3);
	seeds.push_back(cut);
	return seeds;
}

std::vector<std::string> credential_seeds()
{
	const std::string cert =
		"-----BEGIN CERTIFICATE-----\\nMIIBszCCAVmgAwIBAgIU\\n-----END CERTIFICATE-----\\n";
	const std::string key =
		"-----BEGIN PRIVATE KEY-----\\nMIGHAgEAMBMGByqGSM49\\n-----END PRIVATE KEY-----\\n";
	return {
		"{\"certificate\": \"" + cert + "\", \"privatekey\": \"" + key + "\"}",
		"{\"certificate\": \"-----BEGIN CERTIFICATE-----\\\\nAAAA\\\\n-----END CERTIFICATE-----\"}",
		"{\"privatekey\": \"" + key + "\"}",
		"{\"certificate\": 1, \"privatekey\": null}",
		"{\"other\": \"x\"}",
		"[\"certificate\", \"privatekey\"]",
		"\"just a string\"",
		"{\"certificate\": \"a\\u0000b\", \"privatekey\": \"\\ud800\"}",
		"{\"certificate\": \"x\", \"certificate\": \"y\"}",
		"{\"certificate\": \"\\\\\\\\n\", \"privatekey\": \"\\\\n\\\\n\\\\\"}",
		"{",
		"",
	};
}

std::vector<std::string> config_seeds()
{
	std::vector<std::string> seeds;
	std::ifstream sample(TARQ_SOURCE_DIR "/etc/tarq.conf", std::ios::binary);
	std::ostringstream text;
	text << sample.rdbuf();
	if (sample)
		seeds.push_back(text.str());
	seeds.push_back("[general]\nmodule_dir = build/modules\nmodules = zentrop.so, pelcane.so\n"
			"var_dir = var\nlog_file =\n"
			"[debug]\nlevel = 8\nper_module = yes\ndevices = on\n"
			"[debug_modules]\nzentrop = 8\ntracking.cc = 3\n"
			"[grpc]\nca_file = /tmp/ca.pem\ntarget_name_override = localhost\n"
			"[device:0000001f]\ninterface = Sintela\nDEVIP = 127.0.0.1\nHTTP_PORT = 8181\n"
			"CREDENTIALS = {\"certificate\": \"a\\\\nb\", \"privatekey\": \"c\"}\n"
			"ASSOCIATED_DEVICES = [\"camera-1\", \"camera-2\"]\n"
			"[device:00000020]\ninterface = Sintela\nDEVIP = ::1\n");
	seeds.push_back("[debug]\nlevel = eight\n");
	seeds.push_back("[general]\nunknown_key = 1\n");
	seeds.push_back("[device:]\ninterface = Sintela\n");
	seeds.push_back("[device:0000001f]\nDEVIP = 127.0.0.1\n");
	seeds.push_back("[device:1]\ninterface = a\n[device:1]\ninterface = b\n");
	seeds.push_back("[nosuchsection]\na = b\n");
	seeds.push_back("no section = here\n");
	seeds.push_back("[general\nmodules = a b  c,,d\n");
	seeds.push_back("; only a comment\n\n   \n");
	seeds.push_back("[debug]\nlevel = 99999999999999999999\nper_module = maybe\n");
	seeds.push_back("[general]\nmodules = " + std::string(300, 'm') + "\n");
	return seeds;
}

/* The policy tests' engines texts and conf.md files, behind the selector byte of pelcane_policy_fuzz. */
std::vector<std::string> pelcane_policy_seeds()
{
	constexpr char profile2 = 0x01, main_event = 0x06, review_event = 0x18, conf_md = 0x20;
	std::vector<std::string> seeds;
	for (const auto &c : pelcane_test::scan_cases())
		seeds.push_back(std::string(1, profile2) + c.engines);
	for (const auto &c : pelcane_test::md_cases()) {
		std::string seed(1,
			static_cast<char>((c.profile2 ? profile2 : 0) | (c.conf_md ? conf_md : 0)));
		seed += c.engines;
		if (c.conf_md)
			seed += std::string(1, '\0') + *c.conf_md;
		seeds.push_back(seed);
	}
	for (char flags : {char(0), profile2, char(profile2 | main_event), char(profile2 | 0x02),
		     char(profile2 | main_event | review_event), char(profile2 | main_event | 0x08)})
		seeds.push_back(std::string(1, flags) + pelcane_test::engine(R"("active":false)"));
	return seeds;
}

/*
 * The pipeline tests' sequences for pelcane_pipeline_fuzz: a rates byte, then
 * per frame a shape byte and an answer byte (see the target's head).
 */
std::vector<std::string> pelcane_pipeline_seeds()
{
	constexpr uint8_t full = 1, review = 2, audio = 4, stream0 = 0, stream3 = 3, key = 8;
	constexpr uint8_t hevc = 0x10, unknown = 0x30, big = 0x40, zero = 0x80;
	constexpr uint8_t picture = 0, none = 1, again = 2, fail = 3, small = 4, fail_create = 8;
	auto seq = [](uint8_t rates, std::vector<uint8_t> frames) {
		std::string s(1, static_cast<char>(rates));
		for (uint8_t b : frames)
			s += static_cast<char>(b);
		return s;
	};
	const uint8_t both_full = 0x00, full_key = 0x04, key_none = 0x09;
	return {
		seq(both_full, {full | key, picture, full, picture, full, picture}),
		seq(both_full, {full | key, again, full, picture, full, picture, full, again}),
		seq(both_full, {full | key, again, full, again, full, fail, full, none, full, picture}),
		seq(both_full, {full | key, again, full | key | hevc, picture, full | hevc, picture}),
		seq(both_full,
			{full | key, picture, full | key | big, picture, full | big, picture,
				full | key | zero, picture}),
		seq(both_full, {full | key, small, full, small, full | key, small, full | key, small}),
		seq(both_full, {full | key, fail_create, full | key, picture, full | key | hevc, picture}),
		seq(both_full,
			{full | key, picture, full | key | big, fail_create, full | key | big, picture}),
		seq(both_full, {full | key | unknown, picture, full | key, picture}),
		seq(full_key, {full | key, again, review | key, again, full, picture, review, picture}),
		seq(key_none,
			{audio, picture, stream0, picture, stream3, picture, review, picture, full | key,
				picture}),
	};
}

/* Protobuf wire format, by hand: the probe decodes with nanopb, so the seeds are not made by it. */
std::string varint(uint64_t v)
{
	std::string out;
	do {
		out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
		v >>= 7;
	} while (v);
	return out;
}
std::string field_varint(int tag, uint64_t v)
{
	return varint(static_cast<uint64_t>(tag) << 3) + varint(v);
}
std::string field_bytes(int tag, const std::string &bytes)
{
	return varint(static_cast<uint64_t>(tag) << 3 | 2) + varint(bytes.size()) + bytes;
}

/* An answer byte (0: OK with the bytes, 2: a status code and message, 3: no call) and its bytes. */
std::vector<std::string> probe_seeds()
{
	const std::string duration = field_varint(1, 86400) + field_varint(2, 500000000);
	const std::string full = field_bytes(1, "site-1") + field_bytes(2, "4.2.1") +
		field_bytes(3, duration) + field_bytes(4, duration) + field_varint(5, 0) +
		field_varint(6, 3) + field_varint(7, 17) + field_varint(8, 1ull << 40) +
		field_varint(9, 4096) + field_varint(10, 12);
	std::string cut = full;
	cut.resize(cut.size() / 2);
	const std::string ok(1, '\0');
	return {
		ok,
		ok + full,
		ok + field_bytes(1, std::string(300, 's')),
		ok + field_varint(5, static_cast<uint64_t>(-1)),
		ok + field_varint(15, 7) + field_bytes(16, "unknown"),
		ok + cut,
		ok + field_bytes(3, std::string("\x08", 1)),
		ok + std::string("\xff\xff\xff", 3),
		std::string("\x02\x0e", 2) + "connection refused",
		std::string("\x02\x04", 2) + std::string(400, 'm'),
		std::string("\x02\x10", 2),
		"\x03",
	};
}

/* The console tests' lines, and zentrop's probe command, up to 16 lines an input. */
std::vector<std::string> console_seeds()
{
	return {
		"help",
		"help sensor probe sintela\nhelp device discover",
		"sensor probe sintela",
		"sensor probe sintela https://127.0.0.1:8181 /nonexistent/client.pem /nonexistent/client.key",
		"sensor probe sintela 'a b'\nsensor probe sintela a b c d",
		"device discover Sintela host=127.0.0.1 port=8181 "
		"'credentials={\"certificate\": \"a\\\\nb\", \"privatekey\": \"c\"}'",
		"device discover Sintela host=127.0.0.1",
		"device discover\ndevice discover Nope host=h\ndevice discover Decoder host=h",
		"device discover Sintela host\ndevice discover Sintela =x",
		"   \n\n",
		"sensor prob sintela\nsensr\nx\ndevice discovr Sintela",
		"sensor status 'x",
		"se\nsensor \nsensor p\n  sensor   pr\ndevice discover \ndevice discover S\ndevice 'di",
	};
}

/* config_fuzz's files and the camera tests' devices, for the whole start-up. */
std::vector<std::string> startup_seeds()
{
	std::vector<std::string> seeds = config_seeds();
	seeds.push_back("[device:cam-1]\ninterface = Camera\nURL = rtsp://192.0.2.10:554/profile1\n"
			"ONVIF_PROFILE_2 = rtsp://192.0.2.10:554/profile2\nPROCESSORS = Decoder\n"
			"LOOP = no\nAUDIO = yes\nRTSP_TRANSPORT = tcp\nRTSP_TIMEOUT = 5\n"
			"VAE_ENGINES = {\"od\":{\"active\":true,\"streamnum\":1}}\n"
			"RECORDING_POLICY = continuous\nRECORDING_POLICY_2 = continuous\n");
	seeds.push_back("[device:cam-2]\ninterface = Camera\nURL = /nonexistent/clip.mp4\nLOOP = yes\n"
			"PROCESSORS = Decoder, Decoder, Nope\n"
			"[device:0000001f]\ninterface = Sintela\nDEVIP = 127.0.0.1\nHTTP_PORT = 8181\n"
			"CREDENTIALS = {\"certificate\": \"a\\\\nb\", \"privatekey\": \"c\"}\n"
			"ASSOCIATED_DEVICES = [\"cam-1\", \"cam-2\"]\n");
	seeds.push_back("[device:cam-3]\ninterface = Camera\nURL = udp://127.0.0.1:9\nRTSP_TRANSPORT = udp\n"
			"RTSP_TIMEOUT = -1\nAUDIO = maybe\nPROCESSORS = Decoder\nVAE_ENGINES = not json\n");
	seeds.push_back("[device:cam-4]\ninterface = Camera\n[device:0000002a]\ninterface = Sintela\n");
	return seeds;
}

/* Request targets as the HTTP door receives them: path and query still encoded. */
std::vector<std::string> http_request_seeds()
{
	return {
		"/",
		"/metrics",
		"/api/events?after=10&limit=100",
		"/api/events/live?after=0",
		"/api/events/42",
		"/api/devices",
		"/api/cameras",
		"/api/cameras/cam-1/latest.jpg",
		"/snapshots/12-0.jpg",
		"/snapshots/../audit.db",
		"/snapshots/%2e%2e/audit.db",
		"/snapshots/..%2faudit.db",
		"/snapshots/a%5cb.jpg",
		"/snapshots/a%00.jpg",
		"/api/events?limit=1001&after=-1&x&&=",
		"/api/events?after=%35&limit=%",
		"/api/cameras/%2e%2e/latest.jpg",
	};
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: fuzz-seeds DIR\n");
		return 2;
	}
	const fs::path dir = argv[1];
	const bool ok = write_all(dir / "detections_fuzz", detection_seeds()) &&
		write_all(dir / "credentials_fuzz", credential_seeds()) &&
		write_all(dir / "config_fuzz", config_seeds()) &&
		write_all(dir / "pelcane_policy_fuzz", pelcane_policy_seeds()) &&
		write_all(dir / "pelcane_pipeline_fuzz", pelcane_pipeline_seeds()) &&
		write_all(dir / "probe_fuzz", probe_seeds()) &&
		write_all(dir / "console_fuzz", console_seeds()) &&
		write_all(dir / "startup_fuzz", startup_seeds()) &&
		write_all(dir / "http_request_fuzz", http_request_seeds());
	return ok ? 0 : 1;
}
