/*
 * Link-time fault injection for zentrop's white-box tests: a program links
 * with -Wl,--wrap=<host call> (see CMakeLists.txt) and its __wrap_ function
 * asks fire() whether to fail instead of passing the call to __real_. A test
 * arms one fault; the first wrapped call of that kind fails, every other call
 * passes through.
 *
 * Threads: the wrappers run on whatever thread makes the call; arm() and
 * fired() on the test's.
 */
#ifndef ZENTROP_TEST_FAULT_INJECTION_H
#define ZENTROP_TEST_FAULT_INJECTION_H

#include <atomic>

namespace zentrop_test {

/* Fault: an enum class whose value none arms nothing. */
template <typename Fault>
class FaultInjection {
public:
	/* The next wrapped call of this kind fails. */
	void arm(Fault fault) { armed_ = fault; }

	/* In a wrapper: true once for the armed fault, which it disarms. */
	bool fire(Fault fault)
	{
		Fault expected = fault;
		return armed_.compare_exchange_strong(expected, Fault::none);
	}

	/* After the code under test: whether the armed call was made. Disarms. */
	bool fired() { return armed_.exchange(Fault::none) == Fault::none; }

private:
	std::atomic<Fault> armed_{Fault::none};
};

} // namespace zentrop_test

#endif /* ZENTROP_TEST_FAULT_INJECTION_H */
