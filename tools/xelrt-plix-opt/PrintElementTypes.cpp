//===- tools/xelrt-plix-opt/PrintElementTypes.cpp - Inference as text -----===//
#include "PrintElementTypes.h"

#include "PLIX/backends/PointerElementTypes.h"

#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/ModuleSlotTracker.h"
#include "llvm/Support/raw_ostream.h"

#include <string>
#include <vector>

using namespace llvm;

// Walks the module in IR order and prints each value that has an entry in the inferred map, so the
// main listing does not depend on the map's own order. A shared set keeps a value to one line: a
// `ptr null` used in @f and later in @g appears under @f only. Whatever the walk did not reach is
// printed at the end.
void printPointerElementTypes(Module &module, raw_ostream &out) {
  Q::PLIX::PointerElementTypeMap types = Q::PLIX::inferPointerElementTypes(module);
  ModuleSlotTracker slots(&module);
  DenseSet<Value *> printed;
  const Function *scope = nullptr;

  auto print = [&](Value *value, bool withType) {
    auto entry = types.find(value);
    if (entry == types.end() || !printed.insert(value).second)
      return;
    if (scope) {
      scope->printAsOperand(out, /*PrintType=*/false, slots);
      out << ' ';
    }
    value->printAsOperand(out, withType, slots);
    out << ": " << *entry->second << '\n';
  };

  for (GlobalVariable &global : module.globals())
    print(&global, false);
  for (Function &function : module) {
    // Cleared so that the function's own line is not prefixed with the previous function's name.
    scope = nullptr;
    print(&function, false);
    // Numbers this function's unnamed values; without it, locals such as %0 could not be printed
    // by number.
    slots.incorporateFunction(function);
    scope = &function;
    for (Argument &argument : function.args())
      print(&argument, false);
    for (BasicBlock &block : function)
      for (Instruction &instruction : block) {
        print(&instruction, false);
        // Globals and functions are constants too, but they get lines of their own.
        for (Value *operand : instruction.operands())
          if (isa<Constant>(operand) && !isa<GlobalValue>(operand))
            print(operand, true);
      }
  }

  // Nothing else should have an entry; should anything, it is not lost.
  if (printed.size() == types.size())
    return;
  std::vector<std::string> rest;
  for (auto &[value, type] : types)
    if (!printed.count(value)) {
      std::string text;
      raw_string_ostream line(text);
      value->printAsOperand(line, true, slots);
      line << ": " << *type;
      rest.push_back(std::move(text));
    }
  // Sorting the finished text keeps the output stable whatever order the map iterates in.
  llvm::sort(rest);
  for (const std::string &line : rest)
    out << line << '\n';
}
