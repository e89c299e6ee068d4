"""Adapters that put a quillfen database behind other frameworks.

- :mod:`quillfen.integrations.langchain`: a LangChain vector store and retriever
  (``pip install "quillfen[langchain]"``);
- :mod:`quillfen.integrations.llamaindex`: a LlamaIndex vector store
  (``pip install "quillfen[llamaindex]"``).

Each module imports its framework on import; this package imports neither.
"""
