#include "fiap/answer.h"

#include <vector>

#include "fiap_protocol.h"
#include "xml_reader.h"

namespace fiap {
namespace {

const char kSoapNamespace[] = FIAP_SOAP_ENVELOPE_NS;
const char kFiapSoapNamespace[] = FIAP_SOAP_NS;
const char kFiapNamespace[] = FIAP_TRANSPORT_NS;

// Bounds on what an answer can make this reader hold, whatever a server
// sends: the nesting of its elements and the length of one value.
const std::size_t kMaxDepth = 64;
const std::size_t kMaxValueBytes = 16u << 20;

enum Role { kEnvelope, kSoapBody, kWrapper, kTransport, kHeader, kErrorElement, kBody, kPointSet, kPoint, kValue,
            kOther };

}  // namespace

class AnswerReader::Impl : public xml::Handler {
 public:
  explicit Impl(ReadingSink sink) : sink_(std::move(sink)), reader_(xml::makeReader(*this)) {}

  State feed(const char *data, std::size_t size, bool last) {
    if (state_ != kReading) return state_;
    if (!reader_->feed(data, size, last)) {
      if (state_ == kReading) {
        malformed(reader_->tooLarge() ? "it holds " + reader_->error()
                                      : "the answer is not well-formed XML: " + reader_->error());
      }
      return state_;
    }
    if (state_ == kReading && last) finish();
    return state_;
  }

  void startElement(const xml::Name &name, const std::vector<xml::Attribute> &attributes) override {
    if (state_ != kReading) return;
    if (roles_.size() >= kMaxDepth) return malformed("the answer nests its elements too deeply");
    Role parent = roles_.empty() ? kOther : roles_.back();
    Role role = kOther;
    bool fiap = name.space == kFiapNamespace;
    if (roles_.empty()) {
      if (name.space != kSoapNamespace || name.local != "Envelope") {
        return malformed("the answer is not a SOAP envelope");
      }
      role = kEnvelope;
    } else if (parent == kEnvelope && name.space == kSoapNamespace && name.local == "Body") {
      role = kSoapBody;
    } else if (parent == kSoapBody && name.space == kFiapSoapNamespace &&
               (name.local == "dataRS" || name.local == "queryRS")) {
      role = kWrapper;
    } else if (parent == kWrapper && fiap && name.local == "transport") {
      role = kTransport;
    } else if (parent == kTransport && fiap && name.local == "header") {
      role = kHeader;
    } else if (parent == kTransport && fiap && name.local == "body") {
      role = kBody;
    } else if (parent == kHeader && fiap && name.local == "OK") {
      sawOk_ = true;
    } else if (parent == kHeader && fiap && name.local == "error") {
      role = kErrorElement;
      errorType_ = attribute(attributes, "type");
      if (errorType_.empty()) errorType_ = "(no type)";
    } else if (parent == kHeader && fiap && name.local == "query") {
      cursor_ = attribute(attributes, "cursor");
    } else if ((parent == kBody || parent == kPointSet) && fiap && name.local == "pointSet") {
      role = kPointSet;
    } else if ((parent == kBody || parent == kPointSet) && fiap && name.local == "point") {
      role = kPoint;
      reading_.pointId = attribute(attributes, "id");
    } else if (parent == kPoint && fiap && name.local == "value") {
      role = kValue;
      bool timed = false;
      for (const xml::Attribute &a : attributes) {
        if (a.name.space.empty() && a.name.local == "time") timed = true;
      }
      if (!timed) return malformed("a value of point " + reading_.pointId + " has no time");
      reading_.time = attribute(attributes, "time");
      reading_.value.clear();
    } else if (parent == kValue) {
      return malformed("markup inside a value of point " + reading_.pointId);
    }
    roles_.push_back(role);
  }

  void endElement() override {
    if (state_ != kReading || roles_.empty()) return;
    Role role = roles_.back();
    roles_.pop_back();
    if (role == kValue && sink_ && !sink_(reading_)) state_ = kStopped;
  }

  void text(const char *data, std::size_t size) override {
    if (state_ != kReading || roles_.empty()) return;
    std::string *target = roles_.back() == kValue ? &reading_.value
                          : roles_.back() == kErrorElement ? &errorText_ : nullptr;
    if (target == nullptr) return;
    if (target->size() + size > kMaxValueBytes) return malformed("a value of the answer is longer than 16 MiB");
    target->append(data, size);
  }

  void malformed(const std::string &problem) {
    state_ = kMalformed;
    problem_ = problem;
  }

  void finish() {
    if (!errorType_.empty()) {
      state_ = kError;
    } else if (sawOk_) {
      state_ = kOk;
    } else {
      malformed("the answer holds neither OK nor an error in a FIAP header");
    }
  }

  static std::string attribute(const std::vector<xml::Attribute> &attributes, const char *local) {
    for (const xml::Attribute &a : attributes) {
      if (a.name.space.empty() && a.name.local == local) return a.value;
    }
    return std::string();
  }

  ReadingSink sink_;
  std::unique_ptr<xml::Reader> reader_;
  std::vector<Role> roles_;
  Reading reading_;
  State state_ = kReading;
  bool sawOk_ = false;
  std::string errorType_, errorText_, problem_, cursor_;
};

AnswerReader::AnswerReader(ReadingSink sink) : impl_(new Impl(std::move(sink))) {}
AnswerReader::~AnswerReader() = default;
AnswerReader::State AnswerReader::feed(const char *data, std::size_t size, bool last) {
  return impl_->feed(data, size, last);
}
AnswerReader::State AnswerReader::state() const { return impl_->state_; }
const std::string &AnswerReader::errorType() const { return impl_->errorType_; }
const std::string &AnswerReader::errorText() const { return impl_->errorText_; }
const std::string &AnswerReader::problem() const { return impl_->problem_; }
const std::string &AnswerReader::cursor() const { return impl_->cursor_; }

}  // namespace fiap
