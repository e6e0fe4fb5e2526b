// The XML reader over XmlLite, part of Windows, loaded when first needed
// (MinGW-w64 has its header but no import library).
//
// XmlLite can be fed a piece at a time through a stream that answers
// E_PENDING, but Wine's XmlLite goes into its error state at the first
// E_PENDING and reads nothing more, so this reader keeps the pieces until
// the last one and reads the document then. The memory it takes is one
// answer: a page of a query, within the bounds of xml_bounds.h, which are
// checked on the pieces as they come.
#include <windows.h>

#include <objidl.h>
#include <xmllite.h>

#include <string>

#include "xml_bounds.h"
#include "xml_reader.h"

namespace fiap {
namespace xml {
namespace {

const IID kIXmlReader = {0x7279fc81, 0x709d, 0x4095, {0xb6, 0x3d, 0x69, 0xfe, 0x4b, 0x0d, 0x90, 0x30}};
const IID kISequentialStream = {0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
const IID kIUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const wchar_t kXmlnsNamespace[] = L"http://www.w3.org/2000/xmlns/";

std::string utf8(const wchar_t *text, UINT length) {
  if (length == 0) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], size, nullptr, nullptr);
  return out;
}

// The document, handed to XmlLite once it is whole.
class PushStream final : public ISequentialStream {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override {
    if (IsEqualIID(riid, kIUnknown) || IsEqualIID(riid, kISequentialStream)) {
      *object = static_cast<ISequentialStream *>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Read(void *buffer, ULONG size, ULONG *read) override {
    std::size_t available = data_.size() - taken_;
    if (available == 0) {
      if (read != nullptr) *read = 0;
      return S_FALSE;
    }
    ULONG count = static_cast<ULONG>(available < size ? available : size);
    memcpy(buffer, data_.data() + taken_, count);
    taken_ += count;
    if (taken_ == data_.size()) {
      data_.clear();
      taken_ = 0;
    }
    if (read != nullptr) *read = count;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void *, ULONG, ULONG *) override { return E_NOTIMPL; }

  void add(const char *data, std::size_t size) { data_.append(data, size); }
  std::size_t size() const { return data_.size(); }

 private:
  ULONG references_ = 1;
  std::string data_;
  std::size_t taken_ = 0;
};

typedef HRESULT(WINAPI *CreateReader)(REFIID, void **, IMalloc *);

CreateReader loadCreateReader() {
  static CreateReader create = [] {
    HMODULE module = LoadLibraryW(L"xmllite.dll");
    return module == nullptr ? nullptr
                             : reinterpret_cast<CreateReader>(
                                   reinterpret_cast<void *>(GetProcAddress(module, "CreateXmlReader")));
  }();
  return create;
}

class XmlLiteReader : public Reader {
 public:
  explicit XmlLiteReader(Handler &handler) : handler_(handler), stream_(new PushStream) {
    CreateReader create = loadCreateReader();
    if (create == nullptr) {
      error_ = "XmlLite (xmllite.dll) cannot be loaded";
      return;
    }
    if (FAILED(create(kIXmlReader, reinterpret_cast<void **>(&reader_), nullptr))) {
      error_ = "XmlLite cannot make a reader";
      return;
    }
    // A document type declaration is an error: no entity is ever declared.
    reader_->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    reader_->SetInput(static_cast<ISequentialStream *>(stream_));
  }

  ~XmlLiteReader() override {
    if (reader_ != nullptr) reader_->Release();
    stream_->Release();
  }

  bool feed(const char *data, std::size_t size, bool last) override {
    if (!error_.empty()) return false;
    if (!bounds_.feed(data, size)) {
      error_ = bounds_.error();
      tooLarge_ = true;
      return false;
    }
    stream_->add(data, size);
    if (!last) return true;
    for (;;) {
      XmlNodeType type;
      HRESULT result = reader_->Read(&type);
      if (result == S_FALSE) {
        if (depth_ != 0 || !sawRoot_) {
          error_ = "the document ends before its root element does";
          return false;
        }
        return true;
      }
      if (result != S_OK) return fail(result);
      if (!node(type)) return fail(E_FAIL);
    }
  }

  std::string error() const override { return error_; }
  bool tooLarge() const override { return tooLarge_; }

 private:
  bool node(XmlNodeType type) {
    switch (type) {
      case XmlNodeType_Element: {
        Name name = currentName();
        bool empty = reader_->IsEmptyElement() != FALSE;
        attributes_.clear();
        for (HRESULT more = reader_->MoveToFirstAttribute(); more == S_OK; more = reader_->MoveToNextAttribute()) {
          const wchar_t *space = nullptr;
          UINT spaceLength = 0;
          reader_->GetNamespaceUri(&space, &spaceLength);
          // Namespace declarations are not attributes to the handler.
          if (space != nullptr && wcsncmp(space, kXmlnsNamespace, spaceLength) == 0 &&
              spaceLength == wcslen(kXmlnsNamespace)) {
            continue;
          }
          const wchar_t *value = nullptr;
          UINT valueLength = 0;
          reader_->GetValue(&value, &valueLength);
          attributes_.push_back(Attribute{currentName(), utf8(value, valueLength)});
        }
        reader_->MoveToElement();
        sawRoot_ = true;
        handler_.startElement(name, attributes_);
        if (empty) {
          handler_.endElement();
        } else {
          ++depth_;
        }
        return true;
      }
      case XmlNodeType_EndElement:
        --depth_;
        handler_.endElement();
        return true;
      case XmlNodeType_Text:
      case XmlNodeType_CDATA:
      case XmlNodeType_Whitespace: {
        const wchar_t *value = nullptr;
        UINT length = 0;
        if (FAILED(reader_->GetValue(&value, &length))) return false;
        std::string text = utf8(value, length);
        if (depth_ > 0) handler_.text(text.data(), text.size());
        return true;
      }
      case XmlNodeType_DocumentType:
        error_ = "a document type declaration, which this reader does not accept";
        return false;
      default:
        return true;
    }
  }

  Name currentName() {
    const wchar_t *space = nullptr, *local = nullptr;
    UINT spaceLength = 0, localLength = 0;
    reader_->GetNamespaceUri(&space, &spaceLength);
    reader_->GetLocalName(&local, &localLength);
    return Name{utf8(space, spaceLength), utf8(local, localLength)};
  }

  bool fail(HRESULT result) {
    if (error_.empty()) {
      UINT line = 0, column = 0;
      reader_->GetLineNumber(&line);
      reader_->GetLinePosition(&column);
      char code[16];
      wsprintfA(code, "0x%08lX", static_cast<unsigned long>(result));
      error_ = std::string("XmlLite error ") + code + " at line " + std::to_string(line) + ", column " +
               std::to_string(column);
    }
    return false;
  }

  Handler &handler_;
  PushStream *stream_;
  IXmlReader *reader_ = nullptr;
  std::vector<Attribute> attributes_;
  Bounds bounds_;
  std::string error_;
  bool tooLarge_ = false;
  int depth_ = 0;
  bool sawRoot_ = false;
};

}  // namespace

std::unique_ptr<Reader> makeReader(Handler &handler) { return std::unique_ptr<Reader>(new XmlLiteReader(handler)); }

}  // namespace xml
}  // namespace fiap
