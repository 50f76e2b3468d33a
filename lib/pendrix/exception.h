/*
 * Exceptions of the core runtime.
 *
 * Throwable sits on std::exception; Exception adds the message text. Copy and Rethrow make a
 * plain Exception with the same text: a copy through them loses the derived type on purpose,
 * as the callers expect of the runtime.
 */
#pragma once

#include <exception>
#include <string>

namespace Pendrix {

class Throwable : public std::exception {
public:
   Throwable() = default;
   explicit Throwable(std::string message) : mMessage(std::move(message)) {}
   ~Throwable() override = default;

   const char *what() const noexcept override { return mMessage.c_str(); }
   virtual std::string GetBacktrace() const { return {}; }
   virtual std::string Dump() const { return mMessage; }
   virtual std::string Where() const { return {}; }

protected:
   std::string mMessage;
};

class Exception : public Throwable {
public:
   explicit Exception(std::string message) : Throwable(std::move(message)) {}
   const std::string &GetMessage() const { return mMessage; }
   virtual Exception *Copy() const { return new Exception(mMessage); }
   [[noreturn]] virtual void Rethrow() const { throw Exception(mMessage); }
};

class AlreadyInitializedException : public Exception {
public:
   using Exception::Exception;
};

class TypeMismatchException : public Exception {
public:
   using Exception::Exception;
};

/* Raises TypeMismatchException naming both types. */
[[noreturn]] void ThrowTypeMismatchException(const std::string &expected, const std::string &actual);

} // namespace Pendrix

/*
 * Error class of the core runtime libraries that is not a Pendrix::Exception; callers catch it
 * by reference. Its second virtual operation returns the description text.
 */
class VmRootError {
public:
   explicit VmRootError(std::string description) : mDescription(std::move(description)) {}
   virtual ~VmRootError() = default;
   virtual const char *GetDescription() const { return mDescription.c_str(); }

private:
   std::string mDescription;
};
