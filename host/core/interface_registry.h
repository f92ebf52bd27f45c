/*
 * InterfaceRegistry: the tables that modules register by name (device
 * interfaces, frame processors), chained through a link of the table's own,
 * in registration order, so registering allocates nothing. Chain names the
 * link: static T *&next(T &). The registry checks only what every kind
 * shares (one table per name); the caller checks the rest and says why.
 *
 * Safe on any thread: one mutex guards the chain. The tables it hands out
 * are lent and stay valid until their module takes them out.
 */
#ifndef TARQ_HOST_INTERFACE_REGISTRY_H
#define TARQ_HOST_INTERFACE_REGISTRY_H

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarq::detail {

template <typename T, typename Chain>
class InterfaceRegistry {
public:
	InterfaceRegistry() = default;
	InterfaceRegistry(const InterfaceRegistry &) = delete;
	InterfaceRegistry &operator=(const InterfaceRegistry &) = delete;

	/* Appends iface, which has a name; false when one of that name is registered already. */
	bool add(T *iface)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		T **link = link_of(iface->name);
		if (*link != nullptr) {
			return false;
		}
		Chain::next(*iface) = nullptr;
		*link = iface;
		return true;
	}

	/* Takes iface out of the chain; false when it is not in it. */
	bool remove(T *iface)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		for (T **link = &first_; *link != nullptr; link = &Chain::next(**link)) {
			if (*link == iface) {
				*link = Chain::next(*iface);
				Chain::next(*iface) = nullptr;
				return true;
			}
		}
		return false;
	}

	/* The table registered under that name (exact match), or nullptr. */
	const T *find(std::string_view name)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return *link_of(name);
	}

	/* The registered names, in registration order. */
	std::vector<std::string> names()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		std::vector<std::string> result;
		for (T *i = first_; i != nullptr; i = Chain::next(*i)) {
			result.emplace_back(i->name);
		}
		return result;
	}

private:
	/* The link that points at the table called name, or at the chain's end. */
	T **link_of(std::string_view name)
	{
		T **link = &first_;
		while (*link != nullptr && name != (*link)->name) {
			link = &Chain::next(**link);
		}
		return link;
	}

	std::mutex mutex_;
	T *first_ = nullptr;
};

} // namespace tarq::detail

#endif /* TARQ_HOST_INTERFACE_REGISTRY_H */
