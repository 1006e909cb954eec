// One instance per process, made on first use and destroyed at exit.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_SINGLETON_H
#define TESSMOOR_FOUNDATION_SUPPORT_SINGLETON_H

namespace tessmoor {

template <class T>
class Singleton {
 public:
  // Construction of a function-local static is thread-safe; its destructor
  // runs with the run time's exit handlers.
  static T& GetInstance() {
    static T instance;
    return instance;
  }

 protected:
  Singleton() = default;
  ~Singleton() = default;
};

}  // namespace tessmoor

#endif
