// Drives the proxy with the AI SDK (its OpenAI provider in chat mode, and its OpenAI-compatible
// provider) and with LangChain's ChatOpenAI, the way applications use them.
// Usage: node sdk_clients.mjs <library> <scenario> <baseURL> <apiKey>
// Prints one JSON document on stdout: {"sent": [<each request body exactly as the library put it
// on the wire>], "result": <what the library gave back>}. Exit status 1 when the library threw;
// the document then carries "failure" (and what was sent up to then).
// Each run loads only the library it drives.

globalThis.AI_SDK_LOG_WARNINGS = false;  // stdout carries only the result document

const MODEL = 'remote-model';
const REASONING_MODEL = 'o3-mini';

const WEATHER_PARAMETERS = {
  type: 'object',
  properties: { city: { type: 'string' }, unit: { type: 'string', enum: ['c', 'f'] } },
  required: ['city', 'unit'],
  additionalProperties: false,
};
const NO_PARAMETERS = { type: 'object', properties: {}, additionalProperties: false };
const WEATHER_QUESTION = 'What is the weather in Oslo?';
const weatherAt = ({ city, unit }) => ({ city, unit, temperature: 7 });
// A small PDF, as an application attaches one.
const PDF = Buffer.from('%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n');

// Every request body, as the library handed it to fetch.
const sent = [];
async function recordingFetch(input, init) {
  sent.push(typeof init?.body === 'string' ? init.body : null);
  return fetch(input, init);
}

// ---- the AI SDK, either provider ----------------------------------------------------------

async function aiSdkScenarios(chatModel) {
  const { generateText, jsonSchema, stepCountIs, streamText, tool } = await import('ai');
  return {
    async complete() {
      const r = await generateText({
        model: chatModel(MODEL),
        system: 'Answer briefly.',
        prompt: 'Say hello to the proxy',
        temperature: 0.25,
        maxOutputTokens: 64,
        maxRetries: 0,
      });
      return { text: r.text, finishReason: r.finishReason, usage: pickUsage(r.usage) };
    },

    async stream() {
      const r = streamText({ model: chatModel(MODEL), prompt: 'Count to three, slowly', maxRetries: 0 });
      const pieces = [];
      for await (const piece of r.textStream) pieces.push(piece);
      return { pieces, text: pieces.join(''), finishReason: await r.finishReason, usage: pickUsage(await r.usage) };
    },

    // The model asks for a tool, the SDK runs it and sends the result back for the answer.
    // The second tool has neither description nor arguments, as tool() leaves them.
    async tools() {
      const r = await generateText({
        model: chatModel(MODEL),
        prompt: WEATHER_QUESTION,
        tools: {
          get_weather: tool({
            description: 'Current weather for a city',
            inputSchema: jsonSchema(WEATHER_PARAMETERS),
            execute: async (args) => weatherAt(args),
          }),
          get_time: tool({ inputSchema: jsonSchema(NO_PARAMETERS), execute: async () => ({ time: '12:00' }) }),
        },
        stopWhen: stepCountIs(3),
        maxRetries: 0,
      });
      return {
        text: r.text,
        steps: r.steps.length,
        toolCalls: r.steps.flatMap((s) => s.toolCalls.map((c) => ({ name: c.toolName, input: c.input }))),
        toolResults: r.steps.flatMap((s) => s.toolResults.map((t) => t.output)),
      };
    },

    // A system prompt to a reasoning model: the OpenAI provider sends it as a developer message.
    async reasoning() {
      const r = await generateText({
        model: chatModel(REASONING_MODEL),
        system: 'Answer in one word.',
        prompt: 'Capital of Norway?',
        maxRetries: 0,
      });
      return { text: r.text, finishReason: r.finishReason };
    },

    async file() {
      const r = await generateText({
        model: chatModel(MODEL),
        messages: [{
          role: 'user',
          content: [
            { type: 'text', text: 'Summarise the attachment' },
            { type: 'file', data: PDF, mediaType: 'application/pdf', filename: 'report.pdf' },
          ],
        }],
        maxRetries: 0,
      });
      return { text: r.text };
    },
  };
}

function pickUsage(usage) {
  if (!usage) return null;
  return { inputTokens: usage.inputTokens ?? null, outputTokens: usage.outputTokens ?? null };
}

// ---- LangChain ------------------------------------------------------------------------------

async function langchainScenarios(baseURL, apiKey) {
  const { ChatOpenAI } = await import('@langchain/openai');
  const { HumanMessage, SystemMessage, ToolMessage } = await import('@langchain/core/messages');
  const chat = (model, fields = {}) =>
    new ChatOpenAI({ model, apiKey, maxRetries: 0, timeout: 15_000,
                     configuration: { baseURL, fetch: recordingFetch }, ...fields });
  const usage = (m) => (m?.usage_metadata
    ? { input_tokens: m.usage_metadata.input_tokens, output_tokens: m.usage_metadata.output_tokens }
    : null);
  return {
    async complete() {
      const m = await chat(MODEL, { temperature: 0.25, maxTokens: 64 })
        .invoke([new SystemMessage('Answer briefly.'), new HumanMessage('Say hello to the proxy')]);
      return { text: m.content, usage: usage(m) };
    },

    async stream() {
      const pieces = [];
      let last = null;
      for await (const chunk of await chat(MODEL).stream([new HumanMessage('Count to three, slowly')])) {
        if (chunk.content) pieces.push(chunk.content);
        if (chunk.usage_metadata) last = chunk;
      }
      return { pieces, text: pieces.join(''), usage: usage(last) };
    },

    // Tools in the chat-completions form; the second has no description and no parameters.
    async tools() {
      const model = chat(MODEL).bindTools([
        { type: 'function', function: { name: 'get_weather', description: 'Current weather for a city', parameters: WEATHER_PARAMETERS } },
        { type: 'function', function: { name: 'get_time' } },
      ]);
      const question = new HumanMessage(WEATHER_QUESTION);
      const asked = await model.invoke([question]);
      const call = asked.tool_calls[0];
      const answer = new ToolMessage({ tool_call_id: call.id, content: JSON.stringify(weatherAt(call.args)) });
      const final = await model.invoke([question, asked, answer]);
      return { text: final.content, toolCalls: asked.tool_calls.map((c) => ({ name: c.name, args: c.args })) };
    },

    // ChatOpenAI sends a system message as a developer message to o-series and gpt-5 models.
    async reasoning() {
      const m = await chat(REASONING_MODEL)
        .invoke([new SystemMessage('Answer in one word.'), new HumanMessage('Capital of Norway?')]);
      return { text: m.content };
    },
  };
}

// ---- main -----------------------------------------------------------------------------------

async function scenariosFor(library, baseURL, apiKey) {
  switch (library) {
    case 'ai-openai': {
      const { createOpenAI } = await import('@ai-sdk/openai');
      const provider = createOpenAI({ baseURL, apiKey, fetch: recordingFetch });
      return aiSdkScenarios((id) => provider.chat(id));
    }
    case 'ai-compatible': {
      const { createOpenAICompatible } = await import('@ai-sdk/openai-compatible');
      const provider = createOpenAICompatible({ name: 'kestorin', baseURL, apiKey, fetch: recordingFetch,
                                                includeUsage: true });
      return aiSdkScenarios((id) => provider.chatModel(id));
    }
    case 'langchain':
      return langchainScenarios(baseURL, apiKey);
    default:
      return null;
  }
}

async function main() {
  const [library, scenario, baseURL, apiKey] = process.argv.slice(2);
  const run = (await scenariosFor(library, baseURL, apiKey))?.[scenario];
  if (!run || !baseURL || apiKey === undefined) {
    console.error('usage: node sdk_clients.mjs <ai-openai|ai-compatible|langchain> ' +
                  '<complete|stream|tools|reasoning|file> <baseURL> <apiKey>');
    process.exit(2);
  }
  try {
    const result = await run();
    process.stdout.write(JSON.stringify({ sent, result }) + '\n');
  } catch (err) {
    const failure = { name: err?.constructor?.name ?? typeof err, message: String(err?.message ?? err),
                      status: err?.statusCode ?? err?.status ?? null };
    process.stdout.write(JSON.stringify({ sent, failure }) + '\n');
    process.exitCode = 1;
  }
}

await main();
