/*
 * Reference-counted objects, the host's side: the account of live objects by
 * allocation site and tag, and Ref, an owning reference for host C++ code.
 *
 * Choices of this host (include/tarq/obj2.h leaves them open):
 * - The lock of a plain object is a small mutex that is not recursive.
 *   A container's lock is recursive, so that walk callbacks may call back
 *   into the container they walk.
 * - __ao2_find calls the compare callback only on members whose stored hash
 *   equals the hash of arg, in link order, and finds the first of them through
 *   an index, in a time that does not grow with the bucket; __ao2_callback
 *   calls cb_fn for every member of the walked buckets.
 * - Members of a bucket stay in link order; buckets are walked in order.
 * - A walk callback runs with the container locked and holds a reference to
 *   the member it is given; references dropped by a walk are dropped after the
 *   container is unlocked, so destructors may use the container.
 *
 * Every function here is safe on any thread.
 */
#ifndef TARQ_HOST_OBJ2_H
#define TARQ_HOST_OBJ2_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tarq/obj2.h"

namespace tarq::obj2 {

/* Live objects of one allocation site and tag. */
struct SiteCount {
	std::string tag;
	std::string file;
	int line = 0;
	std::string function;
	size_t objects = 0;
};

/* Number of objects (containers included) whose last reference has not gone. */
size_t live();

/* Every site with live objects, most objects first. */
std::vector<SiteCount> sites();

/* One line per site with live objects ("file:line function [tag]: N objects"), or "". */
std::string report();

/* An owning reference: releases it when it goes. */
template <typename T>
class Ref {
public:
	Ref() = default;
	/* Takes over the reference that obj carries. */
	explicit Ref(T *obj) : obj_(obj) {}
	~Ref() { reset(); }
	Ref(const Ref &) = delete;
	Ref &operator=(const Ref &) = delete;
	Ref(Ref &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
	Ref &operator=(Ref &&other) noexcept
	{
		if (this != &other) {
			reset(std::exchange(other.obj_, nullptr));
		}
		return *this;
	}

	T *get() const { return obj_; }
	T *operator->() const { return obj_; }
	explicit operator bool() const { return obj_ != nullptr; }
	/* Hands the reference to the caller. */
	T *release() { return std::exchange(obj_, nullptr); }
	void reset(T *obj = nullptr)
	{
		T *old = std::exchange(obj_, obj);
		if (old != nullptr) {
			__ao2_ref(old, -1, "", __FILE__, __LINE__, __func__);
		}
	}

private:
	T *obj_ = nullptr;
};

} // namespace tarq::obj2

#endif /* TARQ_HOST_OBJ2_H */
