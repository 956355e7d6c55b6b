// The one holder of a Python error put aside: a failed conversion's error is raised again each
// time the report needs it, and an interrupt must never pass for an ordinary Exception.
#include <gtest/gtest.h>

#include "varnel/python_test_support.hpp"
#include "varnel/runtime/python_error.hpp"

namespace varnel::runtime {
namespace {

using varnel_test::PendingError;
using varnel_test::take_error;

TEST(PythonError, NothingPendingGivesAnEmptyHolder) {
  ASSERT_EQ(PyErr_Occurred(), nullptr);
  const PythonError error = PythonError::fetch();
  EXPECT_FALSE(error);
  EXPECT_EQ(error.value(), nullptr);
  EXPECT_FALSE(error.is_exception());
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(PythonError, KeepsTheSameInstanceAndRaisesItAsOftenAsAsked) {
  // Set as type and text, the way C code raises: the holder makes the instance.
  PyErr_SetString(PyExc_ValueError, "bad key");
  const PythonError error = PythonError::fetch();
  ASSERT_TRUE(error);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  ASSERT_NE(error.value(), nullptr);
  EXPECT_TRUE(PyObject_TypeCheck(error.value(), reinterpret_cast<PyTypeObject*>(PyExc_ValueError)));
  EXPECT_TRUE(error.is_exception());
  for (int round = 0; round < 2; ++round) {
    error.restore();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    EXPECT_EQ(value, error.value()) << "round " << round;
    PyErr_Restore(type, value, traceback);
    const PendingError raised = take_error();
    EXPECT_EQ(raised.type, "ValueError");
    EXPECT_EQ(raised.message, "bad key");
  }
}

TEST(PythonError, AnInterruptIsNotAnException) {
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  const PythonError error = PythonError::fetch();
  ASSERT_TRUE(error);
  EXPECT_FALSE(error.is_exception());
  error.restore();
  EXPECT_EQ(take_error().type, "KeyboardInterrupt");
}

}  // namespace
}  // namespace varnel::runtime
