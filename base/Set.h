// A small insertion-ordered set, and a wrapper that makes each call on a set atomic.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kelvorinsql {

template <class T>
class Set {
 public:
  virtual ~Set() = default;
  virtual void Add(T element) = 0;
  virtual bool Contains(const T& element) const = 0;
  virtual std::size_t Len() const = 0;
  // A new list with the elements in their order; the caller may change it freely.
  virtual std::vector<T> ToSlice() const = 0;
};

// Elements in the order of their first Add, never two equal ones. Not safe for concurrent use.
template <class T>
class ListSet final : public Set<T> {
 public:
  void Add(T element) override {
    if (std::find(elements.begin(), elements.end(), element) != elements.end()) return;
    elements.push_back(std::move(element));
  }
  bool Contains(const T& element) const override {
    return std::find(elements.begin(), elements.end(), element) != elements.end();
  }
  std::size_t Len() const override { return elements.size(); }
  std::vector<T> ToSlice() const override { return elements; }

 private:
  std::vector<T> elements;
};

// Each call takes the lock and forwards to the wrapped set; a sequence of calls is not atomic.
template <class T>
class SynchronizedSet final : public Set<T> {
 public:
  explicit SynchronizedSet(std::unique_ptr<Set<T>> pTarget) : Target(std::move(pTarget)) {}

  void Add(T element) override {
    std::lock_guard<std::mutex> lock(mutex);
    Target->Add(std::move(element));
  }
  bool Contains(const T& element) const override {
    std::lock_guard<std::mutex> lock(mutex);
    return Target->Contains(element);
  }
  std::size_t Len() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return Target->Len();
  }
  std::vector<T> ToSlice() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return Target->ToSlice();
  }

 private:
  std::unique_ptr<Set<T>> Target;
  mutable std::mutex mutex;
};

// The connection's set of token finders: a synchronized, insertion-ordered set of texts.
template <class T>
std::unique_ptr<Set<T>> makeSynchronizedListSet() {
  return std::make_unique<SynchronizedSet<T>>(std::make_unique<ListSet<T>>());
}

}  // namespace kelvorinsql
