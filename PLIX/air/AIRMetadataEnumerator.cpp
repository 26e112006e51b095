//===- AIRMetadataEnumerator.cpp - Metadata numbering for AIR bitcode -----===//
//
// The metadata half of AIRValueEnumerator. Nodes are numbered in post-order
// so that a reader meets uniqued operands before their users; distinct nodes
// reached from uniqued ones wait until the uniqued subgraph is done. The
// final order is: strings, values, distinct nodes, uniqued nodes, first for
// the module and then, apart, for each function definition that alone
// reaches them.
//
//===----------------------------------------------------------------------===//

#include "PLIX/air/AIRValueEnumerator.h"

#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Metadata.h"
#include "llvm/IR/Module.h"

#include <algorithm>
#include <tuple>

using namespace llvm;

namespace Q::PLIX {

void AIRValueEnumerator::enumerateModuleMetadata(const Module &module) {
  for (const NamedMDNode &named : module.named_metadata())
    for (const MDNode *node : named.operands())
      enumerateMetadata(0, node);

  SmallVector<std::pair<unsigned, MDNode *>, 8> attachments;
  for (const GlobalVariable &global : module.globals()) {
    attachments.clear();
    global.getAllMetadata(attachments);
    for (const auto &attachment : attachments)
      enumerateMetadata(0, attachment.second);
  }

  for (const Function &function : module) {
    // Metadata of a definition belongs to it until something else reaches it.
    unsigned owner = function.isDeclaration() ? 0 : getValueID(&function) + 1;
    attachments.clear();
    function.getAllMetadata(attachments);
    for (const auto &attachment : attachments)
      enumerateMetadata(owner, attachment.second);
    for (const BasicBlock &block : function)
      for (const Instruction &instruction : block) {
        for (const Use &operand : instruction.operands()) {
          auto *wrapped = dyn_cast<MetadataAsValue>(&operand);
          if (!wrapped)
            continue;
          // Function-local values and lists are numbered when the function
          // is incorporated; the constants of a list are numbered now.
          if (isa<LocalAsMetadata>(wrapped->getMetadata()))
            continue;
          if (auto *list = dyn_cast<DIArgList>(wrapped->getMetadata())) {
            for (ValueAsMetadata *argument : list->getArgs())
              if (isa<ConstantAsMetadata>(argument))
                enumerateMetadata(owner, argument);
            continue;
          }
          enumerateMetadata(owner, wrapped->getMetadata());
        }
        attachments.clear();
        instruction.getAllMetadataOtherThanDebugLoc(attachments);
        for (const auto &attachment : attachments)
          enumerateMetadata(owner, attachment.second);
        // A location has a record of its own in the function block; only
        // its operands need numbers.
        if (DILocation *location = instruction.getDebugLoc())
          for (const Metadata *operand : location->operands())
            enumerateMetadata(owner, operand);
      }
  }
}

void AIRValueEnumerator::enumerateMetadata(unsigned function, const Metadata *metadata) {
  SmallVector<const MDNode *, 32> delayedDistinct;
  SmallVector<std::pair<const MDNode *, MDNode::op_iterator>, 32> worklist;
  if (const MDNode *node = enumerateMetadataImpl(function, metadata))
    worklist.push_back({node, node->op_begin()});

  while (!worklist.empty()) {
    const MDNode *node = worklist.back().first;
    // Walk the operands up to the first node not seen yet: its operands go
    // first.
    MDNode::op_iterator operand = std::find_if(worklist.back().second, node->op_end(), [&](const Metadata *operand) {
      return enumerateMetadataImpl(function, operand);
    });
    if (operand != node->op_end()) {
      auto *next = cast<MDNode>(*operand);
      worklist.back().second = ++operand;
      if (next->isDistinct() && !node->isDistinct())
        delayedDistinct.push_back(next);
      else
        worklist.push_back({next, next->op_begin()});
      continue;
    }

    worklist.pop_back();
    mds.push_back(node);
    metadataMap[node].id = mds.size();

    // The distinct leaves of the uniqued subgraph just finished.
    if (worklist.empty() || worklist.back().first->isDistinct()) {
      for (const MDNode *distinct : delayedDistinct)
        worklist.push_back({distinct, distinct->op_begin()});
      delayedDistinct.clear();
    }
  }
}

/// Records `metadata` for `function`; returns a node whose operands still
/// need a walk, or null.
const MDNode *AIRValueEnumerator::enumerateMetadataImpl(unsigned function, const Metadata *metadata) {
  if (!metadata)
    return nullptr;
  auto [entry, inserted] = metadataMap.try_emplace(metadata, MDIndex{function, 0});
  if (!inserted) {
    // Reached from elsewhere too: it belongs to the module.
    if (entry->second.function && entry->second.function != function)
      dropFunctionFromMetadata(metadata);
    return nullptr;
  }
  if (auto *node = dyn_cast<MDNode>(metadata))
    return node; // numbered after its operands
  mds.push_back(metadata);
  entry->second.id = mds.size();
  if (auto *constant = dyn_cast<ConstantAsMetadata>(metadata))
    enumerateValue(constant->getValue());
  return nullptr;
}

void AIRValueEnumerator::dropFunctionFromMetadata(const Metadata *first) {
  SmallVector<const MDNode *, 64> worklist;
  auto drop = [&](const Metadata *metadata) {
    auto found = metadataMap.find(metadata);
    if (found == metadataMap.end() || !found->second.function)
      return;
    found->second.function = 0;
    if (found->second.id)
      if (auto *node = dyn_cast<MDNode>(metadata))
        worklist.push_back(node);
  };
  drop(first);
  while (!worklist.empty())
    for (const Metadata *operand : worklist.pop_back_val()->operands())
      if (operand)
        drop(operand);
}

static unsigned getMetadataTypeOrder(const Metadata *metadata) {
  // Strings are written in bulk and come first; values reference no
  // metadata; a reader resolves forward references of distinct nodes
  // cheaply, of uniqued ones not.
  if (isa<MDString>(metadata))
    return 0;
  auto *node = dyn_cast<MDNode>(metadata);
  if (!node)
    return 1;
  return node->isDistinct() ? 2 : 3;
}

void AIRValueEnumerator::organizeMetadata() {
  if (mds.empty())
    return;
  std::vector<MDIndex> order;
  order.reserve(mds.size());
  for (const Metadata *metadata : mds)
    order.push_back(metadataMap.lookup(metadata));
  // Ids are unique, so the order is total and the result deterministic.
  llvm::sort(order, [&](const MDIndex &left, const MDIndex &right) {
    return std::make_tuple(left.function, getMetadataTypeOrder(mds[left.id - 1]), left.id) <
           std::make_tuple(right.function, getMetadataTypeOrder(mds[right.id - 1]), right.id);
  });

  std::vector<const Metadata *> old;
  mds.swap(old);
  mds.reserve(old.size());
  unsigned index = 0;
  for (; index < order.size() && !order[index].function; ++index) {
    const Metadata *metadata = old[order[index].id - 1];
    mds.push_back(metadata);
    metadataMap[metadata].id = index + 1;
    if (isa<MDString>(metadata))
      ++numMDStrings;
  }

  // The rest is per function; each function's numbers continue the
  // module's, since its metadata is appended to the module's list while the
  // function is written.
  MDRange range;
  unsigned previous = 0, id = mds.size();
  for (; index < order.size(); ++index) {
    unsigned function = order[index].function;
    if (previous && previous != function) {
      range.last = functionMDs.size();
      functionMDInfo[previous] = range;
      range = MDRange{static_cast<unsigned>(functionMDs.size()), 0, 0};
      id = mds.size();
    }
    previous = function;
    const Metadata *metadata = old[order[index].id - 1];
    functionMDs.push_back(metadata);
    metadataMap[metadata].id = ++id;
    if (isa<MDString>(metadata))
      ++range.numStrings;
  }
  if (previous) {
    range.last = functionMDs.size();
    functionMDInfo[previous] = range;
  }
}

void AIRValueEnumerator::incorporateFunctionMetadata(const Function &function) {
  numModuleMDs = mds.size();
  unsigned owner = getValueID(&function) + 1;
  MDRange range = functionMDInfo.lookup(owner);
  numMDStrings = range.numStrings;
  // Numbers as organizeMetadata gave them; set again, since purging a
  // function drops them (another function's metadata reuses the numbers).
  for (unsigned index = range.first; index < range.last; ++index) {
    mds.push_back(functionMDs[index]);
    metadataMap[functionMDs[index]] = MDIndex{owner, static_cast<unsigned>(mds.size())};
  }
}

void AIRValueEnumerator::enumerateFunctionLocalMetadata(const Function &function) {
  unsigned owner = getValueID(&function) + 1;
  SmallVector<const LocalAsMetadata *, 8> locals;
  SmallVector<const DIArgList *, 8> lists;
  for (const BasicBlock &block : function)
    for (const Instruction &instruction : block)
      for (const Use &operand : instruction.operands()) {
        auto *wrapped = dyn_cast<MetadataAsValue>(&operand);
        if (!wrapped)
          continue;
        if (auto *local = dyn_cast<LocalAsMetadata>(wrapped->getMetadata())) {
          locals.push_back(local);
        } else if (auto *list = dyn_cast<DIArgList>(wrapped->getMetadata())) {
          lists.push_back(list);
          for (ValueAsMetadata *argument : list->getArgs())
            if (auto *local = dyn_cast<LocalAsMetadata>(argument))
              locals.push_back(local);
        }
      }
  for (const LocalAsMetadata *local : locals)
    enumerateFunctionLocalValue(owner, local);
  // Lists come after the values they name: a list cannot refer forward.
  for (const DIArgList *list : lists)
    enumerateFunctionLocalList(owner, list);
}

void AIRValueEnumerator::enumerateFunctionLocalValue(unsigned function, const LocalAsMetadata *local) {
  MDIndex &index = metadataMap[local];
  if (index.id)
    return;
  mds.push_back(local);
  index = MDIndex{function, static_cast<unsigned>(mds.size())};
}

void AIRValueEnumerator::enumerateFunctionLocalList(unsigned function, const DIArgList *list) {
  if (metadataMap.lookup(list).id)
    return;
  for (ValueAsMetadata *argument : list->getArgs())
    if (isa<ConstantAsMetadata>(argument))
      enumerateMetadata(function, argument);
  mds.push_back(list);
  metadataMap[list] = MDIndex{function, static_cast<unsigned>(mds.size())};
}

void AIRValueEnumerator::purgeFunctionMetadata() {
  for (const Metadata *metadata : ArrayRef(mds).drop_front(numModuleMDs))
    metadataMap.erase(metadata);
  mds.resize(numModuleMDs);
  numMDStrings = 0;
}

unsigned AIRValueEnumerator::getMetadataID(const Metadata *metadata) const {
  auto found = metadataMap.find(metadata);
  if (found == metadataMap.end() || !found->second.id) {
    fail("metadata");
    return 0;
  }
  return found->second.id - 1;
}

unsigned AIRValueEnumerator::getMetadataOrNullID(const Metadata *metadata) const {
  return metadata ? getMetadataID(metadata) + 1 : 0;
}

ArrayRef<const Metadata *> AIRValueEnumerator::getMDStrings() const {
  return ArrayRef(mds).slice(numModuleMDs, numMDStrings);
}

ArrayRef<const Metadata *> AIRValueEnumerator::getNonMDStrings() const {
  return ArrayRef(mds).slice(numModuleMDs).slice(numMDStrings);
}

} // namespace Q::PLIX
